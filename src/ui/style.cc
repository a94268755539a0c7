/*
 * Wraps text in colour escapes through one function, which the status symbols and the template
 * functions all call. The symbols and the function map are built on first use and never freed, so
 * the references handed out stay valid even while static objects are being destroyed at exit.
 */
#include "ui/style.h"

#include <string>
#include <vector>

namespace trel::ui {

std::string Style(std::string_view text, std::initializer_list<int> codes) {
  std::string out = "\x1b[";
  bool first = true;
  for (int c : codes) {
    if (!first) out += ';';
    first = false;
    out += std::to_string(c);
  }
  out += 'm';
  out += text;
  // Nested styling needs a single reset: bold applied to green text gives ESC[1m ESC[32m text
  // ESC[0m, and that last reset ends both.
  if (!text.ends_with(kResetCode)) out += kResetCode;
  return out;
}

const std::string& IconQuestion() {
  static const std::string* s = new std::string(Style("?", {34}));
  return *s;
}
const std::string& IconGood() {
  static const std::string* s = new std::string(Style("✔", {32}));
  return *s;
}
const std::string& IconWarn() {
  static const std::string* s = new std::string(Style("⚠", {33}));
  return *s;
}
const std::string& IconBad() {
  static const std::string* s = new std::string(Style("✗", {31}));
  return *s;
}
const std::string& IconSelect() {
  static const std::string* s = new std::string(Style("▸", {1}));
  return *s;
}

namespace {

// The code is captured by value, so the function outlives the loop that registers it.
tmpl::Func Styler(int code) {
  return [code](const std::vector<tmpl::Value>& args) -> base::Result<tmpl::Value> {
    if (args.size() != 1) {
      return base::Error("wrong number of args: want 1 got " + std::to_string(args.size()));
    }
    return tmpl::Value(Style(args[0].String(), {code}));
  };
}

}  // namespace

const tmpl::FuncMap& TemplateFuncs() {
  static const tmpl::FuncMap* funcs = [] {
    auto* m = new tmpl::FuncMap;
    const char* colours[] = {"Black", "Red", "Green", "Yellow", "Blue", "Magenta", "Cyan", "White"};
    for (int i = 0; i < 8; ++i) {
      std::string name = colours[i];
      std::string lower = name;
      // 'R' - 'A' + 'a' is 'r', so index 1 registers red as 31 and bgRed as 41.
      lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
      (*m)[lower] = Styler(30 + i);
      (*m)["bg" + name] = Styler(40 + i);
    }
    (*m)["bold"] = Styler(1);
    (*m)["faint"] = Styler(2);
    (*m)["italic"] = Styler(3);
    (*m)["underline"] = Styler(4);
    return m;
  }();
  return *funcs;
}

}  // namespace trel::ui
