#include "accessjournal/json_events.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/swar.h"

namespace trel::accessjournal {

namespace {

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr uint64_t kNotU64 = std::numeric_limits<uint64_t>::max();

// Eight bytes at once (in the order of memory on this little- or
// big-endian machine alike: only whole-word tests are made).
using base::swar::Load8;
constexpr uint64_t kSpaces = base::swar::Repeat(' ');

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many continuation bytes follow a UTF-8 lead byte; -1 when the byte
// leads no sequence (a continuation, an overlong C0/C1, or beyond F4).
int Continuations(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

// Whether seq[0..n] is a shortest-form sequence of a scalar value: the
// second byte's range depends on the lead so that overlong forms,
// surrogates and values beyond U+10FFFF are refused.
bool ValidSequence(const unsigned char* seq, int n) {
  unsigned char lo = 0x80, hi = 0xBF;
  switch (seq[0]) {
    case 0xE0: lo = 0xA0; break;
    case 0xED: hi = 0x9F; break;
    case 0xF0: lo = 0x90; break;
    case 0xF4: hi = 0x8F; break;
    default: break;
  }
  if (seq[1] < lo || seq[1] > hi) return false;
  for (int i = 2; i <= n; ++i) {
    if (seq[i] < 0x80 || seq[i] > 0xBF) return false;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  Scanner(int fd, size_t piece_bytes, JsonEvents& events)
      : fd_(fd),
        piece_(piece_bytes > 0 ? piece_bytes : 1),
        buf_(std::make_unique<char[]>(piece_)),
        events_(events) {}

  JsonScan Run() {
    const Step step = Document();
    JsonScan scan;
    if (error_ != 0) {
      scan.outcome = JsonScan::Outcome::kReadError;
      scan.error = error_;
    } else if (step == Step::kStop) {
      scan.outcome = JsonScan::Outcome::kStopped;
    } else if (step == Step::kBad) {
      scan.outcome = JsonScan::Outcome::kInvalid;
    }
    return scan;
  }

 private:
  enum class Step { kOk, kStop, kBad };

  // Reads the next piece; false at the end of the text or on an error.
  bool Refill() {
    if (ended_) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.get(), piece_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      pos_ = buf_.get();
      end_ = pos_ + n;
      return true;
    }
  }
  // The next byte without taking it; -1 at the end.
  int Peek() {
    if (pos_ == end_ && !Refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  int Next() {
    const int c = Peek();
    if (c >= 0) ++pos_;
    return c;
  }
  int NextNonSpace() {
    for (;;) {
      if (pos_ == end_ && !Refill()) return -1;
      const unsigned char c = static_cast<unsigned char>(*pos_++);
      if (c == ' ') {
        // Indentation: eight spaces at a time.
        while (end_ - pos_ >= 8 && Load8(pos_) == kSpaces) pos_ += 8;
        continue;
      }
      if (c != '\n' && c != '\r' && c != '\t') return c;
    }
  }

  static Step Call(bool handler_went_on) { return handler_went_on ? Step::kOk : Step::kStop; }

  // The whole text: one value, then only white space. Containers are
  // followed with a stack, not recursion, so any depth is read.
  Step Document() {
    std::vector<char> open;  // '{' or '[' for each container entered
    int c = NextNonSpace();
    for (;;) {
      // `c` starts a value.
      Step step = Step::kOk;
      switch (c) {
        case '{':
          if (!events_.StartObject()) return Step::kStop;
          c = NextNonSpace();
          if (c == '}') {
            step = Call(events_.EndObject());
            break;
          }
          open.push_back('{');
          if ((step = Member(c)) != Step::kOk) return step;
          c = NextNonSpace();
          continue;
        case '[':
          if (!events_.StartArray()) return Step::kStop;
          c = NextNonSpace();
          if (c == ']') {
            step = Call(events_.EndArray());
            break;
          }
          open.push_back('[');
          continue;
        case '"': {
          std::string_view s;
          if (!ReadString(&s)) return Step::kBad;
          step = Call(events_.String(s));
          break;
        }
        case 't': step = Literal("rue") ? Call(events_.Boolean(true)) : Step::kBad; break;
        case 'f': step = Literal("alse") ? Call(events_.Boolean(false)) : Step::kBad; break;
        case 'n': step = Literal("ull") ? Call(events_.Null()) : Step::kBad; break;
        default: {
          uint64_t v = 0;
          step = ReadNumber(c, &v) ? Call(events_.Number(v)) : Step::kBad;
          break;
        }
      }
      if (step != Step::kOk) return step;
      // After a value: the end of its container(s), or the next value.
      for (;;) {
        c = NextNonSpace();
        if (open.empty()) return c < 0 ? Step::kOk : Step::kBad;
        const char kind = open.back();
        if (c == ',') {
          c = NextNonSpace();
          if (kind == '{') {
            if ((step = Member(c)) != Step::kOk) return step;
            c = NextNonSpace();
          }
          break;
        }
        if (c != (kind == '{' ? '}' : ']')) return Step::kBad;
        open.pop_back();
        if (!(kind == '{' ? events_.EndObject() : events_.EndArray())) return Step::kStop;
      }
    }
  }

  // A member's name from its opening quote `c` through the colon.
  Step Member(int c) {
    if (c != '"') return Step::kBad;
    std::string_view k;
    if (!ReadString(&k)) return Step::kBad;
    if (!events_.Key(k)) return Step::kStop;
    return NextNonSpace() == ':' ? Step::kOk : Step::kBad;
  }

  bool Literal(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (Next() != *rest) return false;
    }
    return true;
  }

  // A number whose first byte `c` is taken already. One that is no exact
  // integer must also be a finite double, as nlohmann's parser reads it:
  // "1e400" is refused there.
  bool ReadNumber(int c, uint64_t* out) {
    number_.clear();
    const bool negative = c == '-';
    if (negative) {
      number_ += '-';
      c = Next();
    }
    if (c < '0' || c > '9') return false;
    number_ += static_cast<char>(c);
    bool exact = true;
    uint64_t v = static_cast<uint64_t>(c - '0');
    // No digit may follow a leading zero: one that does starts the next
    // token, which the caller refuses.
    while (c != '0' && IsDigit(Peek())) {
      const auto d = static_cast<uint64_t>(TakeDigit() - '0');
      if (exact && v > (kNotU64 - d) / 10) exact = false;
      if (exact) v = v * 10 + d;
    }
    if (Peek() == '.') {
      number_ += static_cast<char>(Next());
      exact = false;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) TakeDigit();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      number_ += static_cast<char>(Next());
      exact = false;
      if (Peek() == '+' || Peek() == '-') number_ += static_cast<char>(Next());
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) TakeDigit();
    }
    if (!exact) {
      // Out of range (beyond a double, or below its smallest) is left to
      // the parser that words the errors.
      double d = 0;
      const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
      if (ec != std::errc() || end != number_.data() + number_.size() || !std::isfinite(d)) {
        return false;
      }
    }
    *out = !exact || (negative && v != 0) ? kNotU64 : v;
    return true;
  }

  int TakeDigit() {
    const int d = Next();
    number_ += static_cast<char>(d);
    return d;
  }

  // A string after its opening quote. The view points into the piece when
  // the string lies in one piece without escapes, otherwise into scratch_.
  bool ReadString(std::string_view* out) {
    scratch_.clear();
    bool copied = false;
    const char* start = pos_;
    for (;;) {
      while (end_ - pos_ >= 8 && base::swar::AllPlainAscii(Load8(pos_))) pos_ += 8;
      while (pos_ < end_ && kPlain[static_cast<unsigned char>(*pos_)]) ++pos_;
      if (pos_ == end_) {
        scratch_.append(start, pos_);
        copied = true;
        if (!Refill()) return false;
        start = pos_;
        continue;
      }
      const auto c = static_cast<unsigned char>(*pos_);
      if (c == '"') {
        if (copied) {
          scratch_.append(start, pos_);
          *out = scratch_;
        } else {
          *out = std::string_view(start, static_cast<size_t>(pos_ - start));
        }
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        scratch_.append(start, pos_);
        copied = true;
        ++pos_;
        if (!ReadEscape()) return false;
        start = pos_;
        continue;
      }
      const int n = Continuations(c);
      if (n < 0) return false;
      unsigned char seq[4] = {c, 0, 0, 0};
      if (end_ - pos_ > n) {
        for (int i = 1; i <= n; ++i) seq[i] = static_cast<unsigned char>(pos_[i]);
        pos_ += n + 1;
      } else {
        // The sequence goes on in the next piece.
        scratch_.append(start, pos_);
        copied = true;
        ++pos_;
        for (int i = 1; i <= n; ++i) {
          const int b = Next();
          if (b < 0) return false;
          seq[i] = static_cast<unsigned char>(b);
        }
        scratch_.append(reinterpret_cast<const char*>(seq), static_cast<size_t>(n) + 1);
        start = pos_;
      }
      if (!ValidSequence(seq, n)) return false;
    }
  }

  // An escape after its backslash, appended to scratch_ unescaped.
  bool ReadEscape() {
    switch (Next()) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!Hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (Next() != '\\' || Next() != 'u' || !Hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(scratch_, cp);
    return true;
  }
  bool Hex4(uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(Next());
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    *out = v;
    return true;
  }

  int fd_;
  size_t piece_;
  std::unique_ptr<char[]> buf_;
  JsonEvents& events_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool ended_ = false;
  int error_ = 0;
  std::string scratch_;
  std::string number_;  // the text of the number being read
};

}  // namespace

JsonScan ScanJson(int fd, size_t piece_bytes, JsonEvents& events) {
  return Scanner(fd, piece_bytes, events).Run();
}

}  // namespace trel::accessjournal
