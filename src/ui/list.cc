/*
 * Runs an interactive selection list. RunList parses the templates, then loops: it scrolls the
 * window to the cursor, draws the lines, waits for one key and acts on it, until Enter, an
 * interrupt, end of input or an error ends the run. Renderer turns the label and items into lines,
 * while Screen remembers how many lines it drew last so that the next drawing can replace them.
 */
#include "ui/list.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "tmpl/template.h"
#include "ui/style.h"
#include "ui/terminal.h"

namespace trel::ui {
namespace {

enum class Key { kUp, kDown, kLeft, kRight, kEnter, kInterrupt, kEnd, kOther };

// Blocks until a whole key is read. End of input travels as -1, which no byte can equal, and a
// read broken off by a signal is repeated.
base::Result<Key> ReadKey(int fd) {
  auto read_byte = [fd]() -> base::Result<int> {
    unsigned char c = 0;
    while (true) {
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1) return static_cast<int>(c);
      if (n == 0) return -1;
      if (errno != EINTR) return base::Error::Syscall("read", errno);
    }
  };
  auto c = read_byte();
  if (!c.ok()) return c.error();
  switch (*c) {
    case -1:
    case 0x04: return Key::kEnd;
    case 0x03: return Key::kInterrupt;
    case '\r':
    case '\n': return Key::kEnter;
    // Arrow keys arrive as three bytes, for example ESC [ A or ESC O A for up, depending on the
    // terminal's cursor key mode.
    case 0x1b: {
      auto c2 = read_byte();
      if (!c2.ok()) return c2.error();
      if (*c2 != '[' && *c2 != 'O') return *c2 == -1 ? Key::kEnd : Key::kOther;
      auto c3 = read_byte();
      if (!c3.ok()) return c3.error();
      switch (*c3) {
        case 'A': return Key::kUp;
        case 'B': return Key::kDown;
        case 'C': return Key::kRight;
        case 'D': return Key::kLeft;
        case -1: return Key::kEnd;
        default: return Key::kOther;
      }
    }
    default: return Key::kOther;
  }
}

class Renderer {
 public:
  // Fails on the first template that does not parse, so a Renderer that is returned has all its
  // pointers set and the methods below may dereference them.
  static base::Result<Renderer> Make(const SelectTemplateSet& set) {
    Renderer r;
    const auto& funcs = TemplateFuncs();
    for (auto [text, slot] :
         {std::pair{&set.label, &r.label_}, std::pair{&set.active, &r.active_},
          std::pair{&set.inactive, &r.inactive_}, std::pair{&set.selected, &r.selected_}}) {
      auto t = tmpl::Template::Parse("select", *text, funcs);
      if (!t.ok()) return t.error();
      *slot = std::make_shared<tmpl::Template>(std::move(*t));
    }
    return r;
  }

  std::string Label(const tmpl::Value& v) const { return Apply(*label_, v); }
  std::string Active(const tmpl::Value& v) const { return Apply(*active_, v); }
  std::string Inactive(const tmpl::Value& v) const { return Apply(*inactive_, v); }
  std::string Selected(const tmpl::Value& v) const { return Apply(*selected_, v); }

 private:
  // A template that cannot be applied shows the value itself.
  static std::string Apply(const tmpl::Template& t, const tmpl::Value& v) {
    auto out = t.Execute(v);
    return out.ok() ? *out : v.String();
  }

  std::shared_ptr<tmpl::Template> label_, active_, inactive_, selected_;
};

class Screen {
 public:
  explicit Screen(Writer& out) : out_(out) {}

  // Replaces what was drawn before by `lines`.
  base::Status Draw(const std::vector<std::string>& lines) {
    // Must come before drawn_ is set, since it moves up by the old count and resets it. Each line
    // ends in a newline, which leaves the cursor just below the last one: after 7 lines, going up
    // 7 reaches the first.
    std::string buf = Clearing();
    for (const auto& line : lines) buf += line + "\n";
    drawn_ = lines.size();
    return Write(buf);
  }

  base::Status Write(std::string_view s) {
    auto r = out_.Write(s);
    if (!r.ok()) return r.error();
    return base::Status::Ok();
  }

  // Cursor back to the first line drawn, and everything below erased.
  std::string Clearing() {
    std::string s = "\r";
    // Skipped for 0 because terminals commonly read a count of 0 as 1 and would climb into earlier
    // output.
    if (drawn_ > 0) s += "\x1b[" + std::to_string(drawn_) + "A";
    s += "\x1b[J";
    drawn_ = 0;
    return s;
  }

 private:
  Writer& out_;
  size_t drawn_ = 0;
};

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

std::string HelpLine() {
  return Style("Use the arrow keys to navigate:", {2}) + " " + Style("↓", {2}) + " " +
         Style("↑", {2}) + " " + Style("→", {2}) + " " + Style("←", {2});
}

}  // namespace

base::Result<size_t> RunList(const ListConfig& config, int in_fd, Writer& out) {
  if (config.items.empty()) return base::Error("no items to select");
  auto renderer = Renderer::Make(config.templates);
  if (!renderer.ok()) return renderer.error();
  // Declared before the cursor guard and so destroyed after it: the cursor is shown again before
  // raw is released. It stays null when the input is not a terminal.
  std::unique_ptr<RawMode> raw;
  if (::isatty(in_fd)) {
    auto r = RawMode::Enable(in_fd);
    if (!r.ok()) return r.error();
    raw = std::move(*r);
  }
  const size_t page = config.page_size == 0 ? 5 : config.page_size;
  const size_t count = config.items.size();
  size_t cursor = 0;
  size_t top = 0;
  Screen screen(out);
  TREL_RETURN_IF_ERROR(screen.Write(kHideCursor));
  // Shows the cursor again however the run ends.
  struct CursorGuard {
    Screen& s;
    ~CursorGuard() { (void)s.Write(kShowCursor); }
  } cursor_guard{screen};

  const std::string help = HelpLine();
  const std::string label = renderer->Label(config.label);
  while (true) {
    // Scrolls just enough to keep the cursor visible: with a page of 5, top 0 and cursor 5, top
    // becomes 1 and items 1 to 5 show.
    if (cursor < top) top = cursor;
    if (cursor >= top + page) top = cursor - page + 1;
    std::vector<std::string> lines = {help, label};
    for (size_t i = top; i < count && i < top + page; ++i) {
      lines.push_back(i == cursor ? renderer->Active(config.items[i])
                                  : renderer->Inactive(config.items[i]));
    }
    TREL_RETURN_IF_ERROR(screen.Draw(lines));

    auto key = ReadKey(in_fd);
    if (!key.ok()) {
      (void)screen.Write(screen.Clearing());
      return key.error();
    }
    bool moved = true;
    switch (*key) {
      case Key::kUp:
        moved = cursor > 0;
        if (moved) --cursor;
        break;
      case Key::kDown:
        moved = cursor + 1 < count;
        if (moved) ++cursor;
        break;
      case Key::kLeft:
        moved = cursor > 0;
        // The test keeps the unsigned subtraction from wrapping: with a page of 5, cursor 7 goes
        // to 2 and 3 goes to 0.
        cursor = cursor >= page ? cursor - page : 0;
        break;
      case Key::kRight:
        moved = cursor + 1 < count;
        // Stops at the last item: with 12 items and a page of 5, cursor 9 goes to 11.
        cursor = cursor + page < count ? cursor + page : count - 1;
        break;
      case Key::kEnter: {
        // Sent through Write and not Draw, so the line takes the list's place without being
        // counted for a later clearing.
        std::string done = screen.Clearing() + renderer->Selected(config.items[cursor]) + "\n";
        TREL_RETURN_IF_ERROR(screen.Write(done));
        return cursor;
      }
      case Key::kInterrupt: (void)screen.Write(screen.Clearing()); return base::Error("^C");
      case Key::kEnd: (void)screen.Write(screen.Clearing()); return base::Error("^D");
      case Key::kOther: moved = false; break;
    }
    // A key that changes nothing rings the bell; the bell-skipping writer
    // keeps the terminal quiet.
    if (!moved) TREL_RETURN_IF_ERROR(screen.Write("\a"));
  }
}

}  // namespace trel::ui
