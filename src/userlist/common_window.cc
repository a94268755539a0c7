#include "userlist/common_window.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/swar.h"

namespace trel::userlist::decoding {

namespace {

// Nesting that a value of an unknown member may have before the reader
// gives up (the general decoder has no such bound).
constexpr int kMaxSkipDepth = 32;

// Integer digits a number may have and still be finite as a double (whose
// largest value has 309).
constexpr long kMaxIntegerDigits = 300;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a name differs from `fields` but names one of them without
// regard to case: the general decoder would take it for that field.
template <size_t N>
bool FoldsToField(std::string_view name, const std::array<std::string_view, N>& fields) {
  for (std::string_view f : fields) {
    if (base::EqualFold(f, name)) return true;
  }
  return false;
}

// The text being read, from `p_` to `end_`. Each method reads one token or
// value and returns false where the text leaves the common form; the
// reading then stops at once.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // The byte `c`, after white space.
  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The next byte after white space, not taken; '\0' at the end.
  char Peek() {
    SkipSpace();
    return p_ == end_ ? '\0' : *p_;
  }

  // A string without escapes or control characters, as the view of its
  // bytes.
  bool String(std::string_view* out) {
    if (!Take('"')) return false;
    const char* const begin = p_;
    // Eight bytes at a time while they hold no quote, backslash or control
    // character.
    while (end_ - p_ >= 8) {
      const uint64_t special = base::swar::JsonSpecialBytes(base::swar::Load8(p_));
      if (special != 0) {
        p_ += base::swar::FirstFlagged(special);
        break;
      }
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = std::string_view(begin, static_cast<size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      ++p_;
    }
    return false;
  }

  bool String(std::string* out) {
    std::string_view s;
    if (!String(&s)) return false;
    out->assign(s);
    return true;
  }

  bool Bool(bool* out) {
    SkipSpace();
    if (Literal("true")) {
      *out = true;
      return true;
    }
    if (Literal("false")) {
      *out = false;
      return true;
    }
    return false;
  }

  bool Uint32(uint32_t* out) {
    SkipSpace();
    uint64_t v = 0;
    if (!Digits(&v) || v > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }

  bool Int32(int32_t* out) {
    SkipSpace();
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    uint64_t v = 0;
    if (!Digits(&v)) return false;
    if (negative) {
      if (v > uint64_t{1} << 31) return false;
      *out = static_cast<int32_t>(-static_cast<int64_t>(v));
    } else {
      if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      *out = static_cast<int32_t>(v);
    }
    return true;
  }

  // Any value, checked and passed over.
  bool Skip(int depth) {
    switch (Peek()) {
      case '"': {
        std::string_view s;
        return String(&s);
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      case '[': {
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      }
      case '{': {
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (Take('}')) return true;
        do {
          std::string_view name;
          if (!String(&name) || !Take(':') || !Skip(depth + 1)) return false;
        } while (Take(','));
        return Take('}');
      }
      default: return Number();
    }
  }

  // An object: `member(name)` reads the value of each member named `name`.
  template <typename Member>
  bool Object(Member member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string_view name;
      if (!String(&name) || !Take(':') || !member(name)) return false;
    } while (Take(','));
    return Take('}');
  }

  // A list of objects into `out`, its records reused: `read(record)` reads
  // one. The records past the list's are dropped, or, with `count`, kept
  // (to be reused later) and the list's number put there.
  template <typename T, typename Read>
  bool List(std::vector<T>* out, Read read, size_t* count = nullptr) {
    if (!Take('[')) return false;
    size_t n = 0;
    if (!Take(']')) {
      do {
        if (Peek() != '{') return false;
        if (n == out->size()) out->emplace_back();
        if (!read(&(*out)[n])) return false;
        ++n;
      } while (Take(','));
      if (!Take(']')) return false;
    }
    if (count != nullptr) {
      *count = n;
    } else {
      out->resize(n);
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && IsJsonSpace(*p_)) ++p_;
  }

  // The byte after a scalar ends it: white space, a comma, a bracket.
  bool AtDelimiter() const {
    return p_ != end_ && (IsJsonSpace(*p_) || *p_ == ',' || *p_ == '}' || *p_ == ']');
  }

  // The literal `word`, ended by a delimiter; nothing is taken otherwise,
  // so that another literal may be tried in its place.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    const char* const start = p_;
    p_ += word.size();
    if (AtDelimiter()) return true;
    p_ = start;
    return false;
  }

  // An integer of at most 19 digits without sign, fraction or exponent,
  // right here.
  bool Digits(uint64_t* out) {
    const char* const begin = p_;
    uint64_t v = 0;
    while (p_ != end_ && IsDigit(*p_)) {
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
    }
    const auto n = p_ - begin;
    if (n == 0 || n > 19 || (n > 1 && *begin == '0')) return false;
    *out = v;
    return AtDelimiter();
  }

  // A JSON number that is sure to be a finite double. The general decoder
  // refuses a number beyond a double's range ("1e400") as invalid text, so
  // numbers with an exponent, or with more integer digits than a double's
  // range holds, are given up rather than checked.
  bool Number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* const digits = p_;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      if (p_ - digits > kMaxIntegerDigits) return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    return AtDelimiter();  // an exponent ('e', 'E') is no delimiter
  }

  const char* p_;
  const char* const end_;
};

// The members of one record: each field at most once, exactly named; a
// name the general decoder would fold onto a field gives up; others are
// skipped.
template <size_t N>
class Fields {
 public:
  explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

  // The field the member `name` names exactly, marked as seen; -1 for a
  // member to skip, -2 to give up.
  int Find(std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
      if (names_[i] != name) continue;
      const auto bit = 1u << i;
      if ((seen_ & bit) != 0) return -2;
      seen_ |= bit;
      return static_cast<int>(i);
    }
    return FoldsToField(name, names_) ? -2 : -1;
  }

  bool seen(size_t i) const { return (seen_ & (1u << i)) != 0; }

 private:
  const std::array<std::string_view, N>& names_;
  unsigned seen_ = 0;
};

// Each Read* fills every field of its record: what the object does not
// name is set to its initial value, as a new record would hold it.

bool ReadEmail(Scanner& s, Email* out) {
  static constexpr std::array<std::string_view, 2> kNames = {"email", "primary"};
  Fields fields(kNames);
  const bool ok = s.Object([&](std::string_view name) {
    switch (fields.Find(name)) {
      case 0: return s.String(&out->email);
      case 1: return s.Bool(&out->primary);
      case -1: return s.Skip(0);
      default: return false;
    }
  });
  if (!fields.seen(0)) out->email.clear();
  if (!fields.seen(1)) out->primary = false;
  return ok;
}

bool ReadPosixGroup(Scanner& s, PosixGroup* out) {
  static constexpr std::array<std::string_view, 3> kNames = {"name", "gid", "managed"};
  Fields fields(kNames);
  const bool ok = s.Object([&](std::string_view name) {
    switch (fields.Find(name)) {
      case 0: return s.String(&out->name);
      case 1: return s.Int32(&out->gid);
      case 2: return s.Bool(&out->managed);
      case -1: return s.Skip(0);
      default: return false;
    }
  });
  if (!fields.seen(0)) out->name.clear();
  if (!fields.seen(1)) out->gid = 0;
  if (!fields.seen(2)) out->managed = false;
  return ok;
}

bool ReadGroup(Scanner& s, Group* out) {
  static constexpr std::array<std::string_view, 1> kNames = {"posix_groups"};
  Fields fields(kNames);
  const bool ok = s.Object([&](std::string_view name) {
    switch (fields.Find(name)) {
      case 0:
        return s.List(&out->posix_groups, [&s](PosixGroup* g) { return ReadPosixGroup(s, g); });
      case -1: return s.Skip(0);
      default: return false;
    }
  });
  if (!fields.seen(0)) out->posix_groups.clear();
  return ok;
}

bool ReadUser(Scanner& s, User* out) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "display_name", "given_name", "family_name", "active", "emails", "groups"};
  Fields fields(kNames);
  const bool ok = s.Object([&](std::string_view name) {
    switch (fields.Find(name)) {
      case 0: return s.String(&out->display_name);
      case 1: return s.String(&out->given_name);
      case 2: return s.String(&out->family_name);
      case 3: return s.Bool(&out->active);
      case 4: return s.List(&out->emails, [&s](Email* e) { return ReadEmail(s, e); });
      case 5: return s.List(&out->groups, [&s](Group* g) { return ReadGroup(s, g); });
      case -1: return s.Skip(0);
      default: return false;
    }
  });
  if (!fields.seen(0)) out->display_name.clear();
  if (!fields.seen(1)) out->given_name.clear();
  if (!fields.seen(2)) out->family_name.clear();
  if (!fields.seen(3)) out->active = false;
  if (!fields.seen(4)) out->emails.clear();
  if (!fields.seen(5)) out->groups.clear();
  return ok;
}

bool ReadPosixUser(Scanner& s, PosixUser* out) {
  static constexpr std::array<std::string_view, 6> kNames = {"user", "username", "uid",
                                                             "gid",  "shell",    "home_dir"};
  Fields fields(kNames);
  const bool ok = s.Object([&](std::string_view name) {
    switch (fields.Find(name)) {
      case 0: return ReadUser(s, &out->user);
      case 1: return s.String(&out->username);
      case 2: return s.Uint32(&out->uid);
      case 3: return s.Uint32(&out->gid);
      case 4: return s.String(&out->shell);
      case 5: return s.String(&out->home_dir);
      case -1: return s.Skip(0);
      default: return false;
    }
  });
  if (!fields.seen(0)) out->user = User{};
  if (!fields.seen(1)) out->username.clear();
  if (!fields.seen(2)) out->uid = 0;
  if (!fields.seen(3)) out->gid = 0;
  if (!fields.seen(4)) out->shell.clear();
  if (!fields.seen(5)) out->home_dir.clear();
  return ok;
}

}  // namespace

bool ReadCommonWindow(std::string_view text, std::vector<PosixUser>* users, size_t* count) {
  Scanner s(text);
  size_t n = 0;
  if (!s.List(
          users, [&s](PosixUser* u) { return ReadPosixUser(s, u); }, &n) ||
      !s.AtEnd()) {
    return false;
  }
  *count = n;
  return true;
}

}  // namespace trel::userlist::decoding
