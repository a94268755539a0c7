// The outline of JSON text: where strings begin and end (escapes followed)
// and how deep the brackets outside them nest. Every reader of the user list
// that must find values, bound their nesting or step over strings before
// (or without) parsing follows the text through one JsonOutline.
#ifndef TREL_USERLIST_JSON_OUTLINE_H_
#define TREL_USERLIST_JSON_OUTLINE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace trel::userlist {

// Follows text byte by byte, in order, across as many pieces as it comes in.
// It checks no syntax: any byte is taken, a closing bracket outside a string
// at depth 0 leaves the depth at 0, and a quote outside a string always
// opens one. Take is inline and allocates nothing: it sits in the loops that
// scan whole bodies. A value type; not thread-safe.
class JsonOutline {
 public:
  // What a byte was, outside strings.
  enum class Mark {
    kOther,  // any byte inside a string, or one that is no bracket
    kOpen,   // '{' or '[': depth() counts it already
    kClose,  // '}' or ']': depth() is one less already (or stays 0)
  };

  // Takes the next byte of the text.
  Mark Take(char c) {
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return Mark::kOther;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
      return Mark::kOpen;
    } else if (c == '}' || c == ']') {
      if (depth_ > 0) --depth_;
      return Mark::kClose;
    }
    return Mark::kOther;
  }

  // The bytes a block holds (ReadBlock).
  static constexpr size_t kBlockBytes = 64;

  // What 64 bytes of text hold: bit i of a mask stands for the block's byte
  // i. Brackets inside strings are not in the masks.
  struct Block {
    uint64_t open = 0;   // '{' and '[' outside strings
    uint64_t close = 0;  // '}' and ']' outside strings
    // After the block's last byte: whether inside a string, and whether
    // just after a backslash there.
    bool in_string = false;
    bool escape = false;
  };

  // Reads the kBlockBytes bytes at `p` from where the outline stands, at a
  // few instructions a byte less than Take: the bytes are classified
  // together, and strings found with their escapes as bit masks. It
  // changes nothing: the caller takes the block's brackets in order
  // (TakeBracket), then, when it went through the whole block, its end
  // (TakeBlockEnd). A backslash outside strings, which valid text never
  // holds, escapes the next byte here but not for Take: on such text the
  // two may part.
  Block ReadBlock(const char* p) const;

  // Takes a bracket that ReadBlock found outside strings.
  Mark TakeBracket(bool open) {
    in_string_ = false;
    escape_ = false;
    if (open) {
      ++depth_;
      return Mark::kOpen;
    }
    if (depth_ > 0) --depth_;
    return Mark::kClose;
  }
  // Takes the string state at the end of a block whose brackets were taken.
  void TakeBlockEnd(const Block& block) {
    in_string_ = block.in_string;
    escape_ = block.escape;
  }

  // The open brackets outside strings taken so far.
  size_t depth() const { return depth_; }
  // Whether the next byte is inside a string.
  bool in_string() const { return in_string_; }
  // Whether the next byte is inside a string and not escaped by the one
  // before: then every byte up to the next quote or backslash changes
  // nothing, and a caller may leap over StringTextLength of them.
  bool in_string_text() const { return in_string_ && !escape_; }

  // How many bytes at the start of `text` are neither a quote nor a
  // backslash (memchr-fast): what in_string_text() lets a caller pass over
  // without taking them.
  static size_t StringTextLength(std::string_view text);

  // When in_string_text(): takes the bytes of `text` up to and including
  // the quote that closes the string, or all of them when it does not close
  // in `text`, and returns how many it took; as many Take calls would, at
  // the cost of one memchr per quote. For callers that need no byte inside
  // the string, nor a bound checked along it.
  size_t TakeStringText(std::string_view text) {
    size_t from = 0;  // the byte there is not escaped
    for (;;) {
      const void* quote =
          text.size() > from ? std::memchr(text.data() + from, '"', text.size() - from) : nullptr;
      const size_t at =
          quote == nullptr ? text.size() : static_cast<const char*>(quote) - text.data();
      // A quote is escaped by an odd run of backslashes before it; the run
      // starts at or after `from`, as no run crosses a quote.
      size_t run = at;
      while (run > from && text[run - 1] == '\\') --run;
      const bool odd = (at - run) % 2 == 1;
      if (quote == nullptr) {
        escape_ = odd;
        return text.size();
      }
      if (!odd) {
        in_string_ = false;
        return at + 1;
      }
      from = at + 1;
    }
  }

 private:
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;  // inside a string, just after a backslash
};

}  // namespace trel::userlist

#endif  // TREL_USERLIST_JSON_OUTLINE_H_
