#include "crypto/pem/pem.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace trel::crypto::pem {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// The first line of `data` without its line break ("\n" or "\r\n") and
// without trailing blanks and tabs; `*after` gets what follows the break.
std::string_view GetLine(std::string_view data, std::string_view* after) {
  size_t nl = data.find('\n');
  size_t end = nl;
  size_t next = nl;
  if (nl == std::string_view::npos) {
    end = next = data.size();
  } else {
    next = nl + 1;
    if (nl > 0 && data[nl - 1] == '\r') end = nl - 1;
  }
  *after = data.substr(next);
  return TrimRight(data.substr(0, end), " \t");
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Where the blank end of the line that starts at `line` begins: GetLine of
// the text from any position between there and the line break is empty,
// and of the text from any earlier position of the line is not.
size_t BlankTailStart(std::string_view data, size_t line) {
  const size_t nl = data.find('\n', line);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  if (nl != std::string_view::npos && end > line && data[end - 1] == '\r') --end;
  while (end > line && (data[end - 1] == ' ' || data[end - 1] == '\t')) --end;
  return end;
}

// The first "\n-----END " at or after a position of the text, remembered
// with the blank end of its line. The candidates of a scan only move
// forward, so one search serves every candidate up to the line it found;
// searching afresh for each one made a text of many BEGIN lines (or of
// nested blocks) cost the square of its length.
class EndFinder {
 public:
  explicit EndFinder(std::string_view data) : data_(data) {}

  // The position of the "\n"; npos when there is none. `from` must not
  // decrease from one call to the next.
  size_t Next(size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = data_.find(kEnd, from);
      blank_tail_ = std::string_view::npos;
      searched_ = true;
    }
    return found_;
  }

  // BlankTailStart of the END line Next returned last (found, not npos).
  size_t BlankTailOfLast() {
    if (blank_tail_ == std::string_view::npos) blank_tail_ = BlankTailStart(data_, found_ + 1);
    return blank_tail_;
  }

 private:
  std::string_view data_;
  bool searched_ = false;
  size_t found_ = std::string_view::npos;
  size_t blank_tail_ = std::string_view::npos;
};

// Padded standard base64, blanks, tabs and line breaks ignored anywhere; the
// padding may only close the last group. Gives up at the first character
// that cannot be part of valid text, so a candidate's cost is bounded by
// the text up to its first stray character (the next BEGIN line at the
// latest), not by the distance to its END line.
std::optional<std::string> DecodeBase64(std::string_view in) {
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return v;
  }();

  std::string out;
  uint32_t group = 0;
  size_t chars = 0;  // base64 characters seen, padding included
  int pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // At most two, and nothing but padding after them.
      if (++pad > 2) return std::nullopt;
      ++chars;
      continue;
    }
    const int value = kValues[static_cast<unsigned char>(c)];
    if (value < 0 || pad > 0) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++chars % 4 == 0) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8 & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
    }
  }
  if (chars % 4 != 0) return std::nullopt;
  if (pad > 0) {
    // The last group: two or three characters, then the padding. Its unused
    // bits are not checked.
    group <<= 6 * pad;
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
  }
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(in[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? kAlphabet[group >> (18 - 6 * j) & 0x3f] : '=');
    }
  }
  return out;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest_out) {
  std::string_view unused;
  std::string_view& rest_result = rest_out ? *rest_out : unused;
  rest_result = data;

  auto offset = [&](std::string_view part) {
    return static_cast<size_t>(part.data() - data.data());
  };
  EndFinder ends(data);
  std::string_view rest = data;
  for (;;) {
    // The BEGIN line must start a line; at the very start no line break is
    // needed before it.
    if (StartsWith(rest, kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }

    std::string_view type_line = GetLine(rest, &rest);
    if (!EndsWith(type_line, kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);

    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      std::string_view line = GetLine(rest, &next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(base::TrimSpace(line.substr(0, colon)))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index = 0;
    size_t trailer_index = 0;
    // With no headers, an empty block's END line may follow at once.
    const bool end_at_once = block.headers.empty() && StartsWith(rest, kEnd.substr(1));
    if (end_at_once) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      size_t at = ends.Next(offset(rest));
      if (at == std::string_view::npos) continue;
      end_index = at - offset(rest);
      trailer_index = end_index + kEnd.size();
    }

    // "-----END " must be followed by the same type and five dashes, then
    // nothing but blanks up to the line break.
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    trailer = trailer.substr(0, trailer_len);
    if (!StartsWith(trailer, type_line) || !EndsWith(trailer, kDashes)) continue;
    const size_t blank_tail =
        end_at_once ? BlankTailStart(data, offset(rest)) : ends.BlankTailOfLast();
    if (offset(trailer) + trailer_len < blank_tail) continue;

    std::optional<std::string> bytes = DecodeBase64(rest.substr(0, end_index));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    // Anywhere inside the END line: what follows its line break is the rest.
    std::string_view after;
    GetLine(rest.substr(end_index + kEnd.size() - 1), &after);
    rest_result = after;
    return block;
  }
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string out = "-----BEGIN ";
  out += type;
  out += "-----\n";
  std::string b64 = EncodeBase64(bytes);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

}  // namespace trel::crypto::pem
