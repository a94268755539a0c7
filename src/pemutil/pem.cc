/*
 * Reads and writes PEM text: a BEGIN line, optional headers, base64 and an END line of the same
 * type. DecodePem searches forward for the first well-formed block; a malformed candidate is
 * passed over for a later one, but text that runs out within the headers ends the search. It works
 * on views of the input and copies out only what the block keeps and the base64 it decodes.
 * EncodePem writes no headers.
 */
#include "pemutil/pem.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace trel::pemutil {
namespace {

// The leading line break makes find() match only at the start of a line. Where no break comes
// before the marker, substr(1) drops it.
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  // npos means that `s` is empty or holds nothing but `chars`.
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
    // For "ab\r\n" the break is at 3, so the line ends at 2 and the rest starts at 4.
    if (nl > 0 && data[nl - 1] == '\r') end = nl - 1;
  }
  *after = data.substr(next);
  return TrimRight(data.substr(0, end), " \t");
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first: without it the subtraction would wrap around and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Padded standard base64. Line breaks are ignored anywhere; the padding may
// only close the last group.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // Built on first use. Bytes outside the alphabet, '=' among them, map to -1; the unsigned char
  // casts keep bytes above 127 from becoming negative indexes.
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return v;
  }();

  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;

  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    // Only the end of the last group may be padding: "QUI=" has pad 1, and its values 16, 20 and 8
    // give the two bytes 0x41 0x42. An '=' anywhere else is looked up like other characters and
    // refused, as in "A===", where the second character fails.
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      int value = 0;
      if (j < 4 - pad) {
        value = kValues[static_cast<unsigned char>(chars[i + j])];
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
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
      // n input bytes need n + 1 characters and '=' fills the rest: one byte gives two characters
      // and "==".
      out.push_back(j <= n ? kAlphabet[group >> (18 - 6 * j) & 0x3f] : '=');
    }
  }
  return out;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest_out) {
  std::string_view unused;
  std::string_view& rest_result = rest_out ? *rest_out : unused;
  // Every failing return leaves the caller's remainder at the whole input; it moves only when a
  // block is found.
  rest_result = data;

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

    // The view is passed by value, so `rest` can be input and output at once. It now lies past
    // this BEGIN line, so each `continue` below searches later text and the loop comes to an end.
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
      // The first line without a colon ends the headers and stays in `rest`. If it is the blank
      // separator, DecodeBase64 drops its line break.
      if (colon == std::string_view::npos) break;
      block.headers[std::string(base::TrimSpace(line.substr(0, colon)))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index = 0;
    size_t trailer_index = 0;
    // With no headers, an empty block's END line may follow at once.
    if (block.headers.empty() && StartsWith(rest, kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }

    // "-----END " must be followed by the same type and five dashes, then
    // nothing but blanks up to the line break.
    std::string_view trailer = rest.substr(trailer_index);
    // For the type "KEY" this is 3 + 5 = 8 bytes, "KEY-----". With the length fixed, the prefix
    // and suffix tests together demand an exact match.
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!StartsWith(trailer, type_line) || !EndsWith(trailer, kDashes)) continue;
    std::string_view ignored;
    if (!GetLine(rest_of_end_line, &ignored).empty()) continue;

    std::string base64;
    // Blanks and tabs go here and line breaks in DecodeBase64; other stray characters make it
    // refuse the block.
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') base64.push_back(c);
    }
    std::optional<std::string> bytes = DecodeBase64(base64);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);

    // Anywhere inside the END line: what follows its line break is the rest.
    std::string_view after;
    // kEnd has 10 bytes, so the offset is 9 past end_index: the first byte of the type if the END
    // line opens `rest`, otherwise the space before it.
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
  // 48 bytes fill one line of 64 characters; 49 give 68, so a second line of 4. Empty input writes
  // no line here, a form DecodePem accepts.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

}  // namespace trel::pemutil
