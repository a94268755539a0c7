#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/quote.h"

namespace trel::base {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Largest magnitude of a duration; one more is allowed for a negative value.
constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(INT64_MAX);

std::optional<uint64_t> UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us") return kMicrosecond;
  if (unit == "\xC2\xB5s") return kMicrosecond;  // U+00B5 micro sign
  if (unit == "\xCE\xBCs") return kMicrosecond;  // U+03BC Greek small mu
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the decimal digits of v.
void AppendUint(std::string* out, uint64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out->push_back(buf[--n]);
}

// Splits v into its integer part (returned) and the `prec` last decimal
// digits, appended to *frac as ".ddd" without trailing zeros (nothing when
// they are all zero).
uint64_t SplitFraction(uint64_t v, int prec, std::string* frac) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    significant = significant || d != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (!digits.empty()) *frac = "." + digits;
  return v;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    // The next character must be a digit or a decimal point.
    if (!IsDigit(text[0]) && text[0] != '.') return invalid();

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (whole > (UINT64_MAX - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);

    // Fraction digits beyond what fits only add precision we cannot keep.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool overflowed = false;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        if (overflowed) continue;
        if (frac > (UINT64_MAX / 2 - 9) / 10) {
          overflowed = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(text[j] - '0');
        scale *= 10;
      }
      has_frac = j > 0;
      text.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return invalid();

    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    std::optional<uint64_t> unit = UnitValue(unit_text);
    if (!unit) {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }

    // whole * unit stays within 2^63 here, and the fraction adds less than
    // one unit, so nothing below wraps around.
    if (whole > (kMaxMagnitude + 1) / *unit) return invalid();
    uint64_t value = whole * *unit;
    if (frac > 0) {
      value +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
    }
    if (value > kMaxMagnitude + 1 || total > kMaxMagnitude + 1 - value) return invalid();
    total += value;
  }

  if (negative) {
    if (total > kMaxMagnitude + 1) return invalid();
    if (total == kMaxMagnitude + 1) return Duration(INT64_MIN);
    return Duration(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude, computed without overflowing on INT64_MIN.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);

  std::string out = n < 0 ? "-" : "";
  std::string frac;
  if (u < kSecond) {
    // One unit below the second, with a fraction.
    const char* unit;
    int prec;
    if (u < kMicrosecond) {
      unit = "ns";
      prec = 0;
    } else if (u < kMillisecond) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    u = SplitFraction(u, prec, &frac);
    AppendUint(&out, u);
    out += frac;
    out += unit;
    return out;
  }

  u = SplitFraction(u, 9, &frac);  // u is now whole seconds
  std::string tail;
  AppendUint(&tail, u % 60);
  tail += frac + "s";
  u /= 60;
  if (u > 0) {
    std::string minutes;
    AppendUint(&minutes, u % 60);
    tail = minutes + "m" + tail;
    u /= 60;
    if (u > 0) {
      std::string hours;
      AppendUint(&hours, u);
      tail = hours + "h" + tail;
    }
  }
  return out + tail;
}

}  // namespace trel::base
