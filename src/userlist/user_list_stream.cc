#include "userlist/user_list_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/size_text.h"
#include "userlist/common_window.h"
#include "userlist/decoder.h"
#include "userlist/json_scalars.h"
#include "userlist/json_outline.h"

namespace trel::userlist {

namespace {

namespace od = simdjson::ondemand;
using base::Status;
using decoding::Decoder;
using decoding::IsWhitespace;
using decoding::ReadCommonWindow;

// Where the scan of the body's outline stands.
enum class Phase {
  kPrefix,     // before the list: white space, '{', "posix_users", ':', '['
  kList,       // inside the list
  kAfterList,  // after its ']': white space, then '}'
  kTail,       // after the closing '}': white space only
  kIgnored,    // after a NUL byte there: nothing counts
  kMembers,    // a member after the list: the body is to be read whole
  kWhole,      // an unusual shape from the start: read whole at the end
  kFailed,     // a failure was seen: the rest only goes to the spill file
};

// Where the scan stands inside the list.
enum class Slot {
  kFirst,  // just after '[': an entry or ']'
  kEntry,  // after ',': an entry
  kIn,     // inside an entry
  kAfter,  // after an entry: ',' or ']'
};

// What failed, pending the syntax check of the whole body.
enum class Failure {
  kNone,
  kSyntax,    // a window did not parse (the syntax check words it)
  kRule,      // a value broke the reading rules (rule_error)
  kTooLarge,  // one user over max_user_bytes
  kTooDeep,   // brackets nested deeper than max_depth
};

// What a case of the list scan tells the loop.
enum class ListStep {
  kGoOn,  // scan on (the loop ends by itself once the phase has changed)
  kDone,  // the scan of this piece is over: return at once
};

// The nesting and the number of objects and arrays of a text, strings
// stepped over.
struct WholeOutline {
  JsonOutline outline;
  size_t max_depth = 0;
  size_t values = 0;

  void Feed(std::string_view piece) {
    for (char c : piece) {
      if (outline.Take(c) == JsonOutline::Mark::kOpen) {
        ++values;
        max_depth = std::max(max_depth, outline.depth());
      }
    }
  }
};

constexpr std::string_view kListStart = "{\"posix_users\":[";

}  // namespace

struct UserListReader::State {
  State(const SpillFile* s, StreamLimits l, UserFn f)
      : spill(s), limits(l), on_user(std::move(f)) {}

  const SpillFile* spill;
  const StreamLimits limits;
  const UserFn on_user;

  Phase phase = Phase::kPrefix;
  size_t offset = 0;          // bytes of the body scanned so far
  size_t prefix_matched = 0;  // of kListStart
  size_t bom_matched = 0;

  Slot slot = Slot::kFirst;
  JsonOutline outline;  // of the entry being read
  // buf holds the text of the users not yet decoded, from window_start,
  // and the byte before it: a window is parsed where it lies, that byte
  // and the one after the window turned into the brackets of an array.
  std::string buf;
  size_t window_start = std::string::npos;  // in buf
  size_t window_end = 0;                    // in buf: end of the last whole entry
  size_t entry_start = 0;                   // in buf

  Failure failure = Failure::kNone;
  std::optional<base::Error> rule_error;
  size_t failed_index = 0;  // the user that failed a bound

  // The decoding of windows.
  od::parser parser;
  std::vector<PosixUser> users;
  // The records of windows of the common form, reused from window to window
  // (common_window.h).
  std::vector<PosixUser> records;
  size_t index = 0;  // users decoded so far
  Status status;     // a rule failure of the list, carried from window to window
  size_t delivered = 0;
  size_t entries = 0;        // entries of the list whose end was seen
  size_t entry_values = 0;   // objects and arrays in the entry being read
  size_t window_values = 0;  // objects and arrays in the pending window

  size_t scan = 0;  // in buf: the next byte to look at

  Status Scan(std::string_view piece);
  void ScanPrefix(char c);
  Status ScanList();
  void ScanEntry(size_t* at);
  void ScanBlock(size_t* at);
  bool TakeMark(JsonOutline::Mark mark, size_t pos);
  base::Result<ListStep> ScanAfterEntry(char c, size_t* at);
  base::Result<ListStep> ScanEntryStart(char c, size_t at);
  base::Result<ListStep> EndList(size_t at);
  Status DropScanned();
  Status DecodeWindow();
  Status DecodeText(std::string_view window);
  void Fail(Failure f) {
    failure = f;
    phase = Phase::kFailed;
    std::string().swap(buf);
  }
  // A bound broken by the entry being read.
  void FailBound(Failure f) {
    failed_index = entries;
    Fail(f);
  }
  // The failure of a user or entry at `index`: the list's failure, unless an
  // earlier one is pending.
  void FailRule(base::Error e) {
    if (status.ok()) status = std::move(e);
    rule_error = status.error();
    Fail(Failure::kRule);
  }
  base::Result<Outcome> Finish();
  Status Whole();
};

UserListReader::UserListReader(const SpillFile* spill, StreamLimits limits, UserFn on_user)
    : state_(std::make_unique<State>(spill, limits, std::move(on_user))) {}

UserListReader::~UserListReader() = default;

Status UserListReader::Feed(std::string_view piece) { return state_->Scan(piece); }

base::Result<UserListReader::Outcome> UserListReader::Finish() { return state_->Finish(); }

Status UserListReader::ReadWhole() { return state_->Whole(); }

void UserListReader::State::ScanPrefix(char c) {
  // An optional byte order mark at the very start.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (offset == bom_matched && bom_matched < kBom.size() && c == kBom[bom_matched]) {
    ++bom_matched;
    return;
  }
  if (bom_matched != 0 && bom_matched < kBom.size()) {
    phase = Phase::kWhole;
    return;
  }
  // White space may stand between the tokens of the prefix, not inside the
  // key.
  const bool in_key = prefix_matched > 1 && prefix_matched < 14;
  if (!in_key && IsWhitespace(c)) return;
  if (c != kListStart[prefix_matched]) {
    phase = Phase::kWhole;
    return;
  }
  if (++prefix_matched == kListStart.size()) {
    phase = Phase::kList;
    slot = Slot::kFirst;
    // The list's own bracket, the byte before its first window.
    buf.assign(1, '[');
    scan = 1;
  }
}

Status UserListReader::State::Scan(std::string_view piece) {
  size_t i = 0;
  while (phase == Phase::kPrefix && i < piece.size()) {
    ScanPrefix(piece[i]);
    ++offset;
    ++i;
  }
  piece.remove_prefix(i);
  if (phase == Phase::kList) {
    buf.append(piece);
    offset += piece.size();
    TREL_RETURN_IF_ERROR(ScanList());
    piece = {};
  }
  // What follows the list.
  for (char c : piece) {
    if (phase == Phase::kAfterList) {
      if (c == '}') {
        phase = Phase::kTail;
      } else if (c == ',') {
        phase = Phase::kMembers;
      } else if (!IsWhitespace(c)) {
        Fail(Failure::kSyntax);
      }
    } else if (phase == Phase::kTail) {
      // The document parser stops at a NUL byte after the value.
      if (c == '\0') {
        phase = Phase::kIgnored;
      } else if (!IsWhitespace(c)) {
        Fail(Failure::kSyntax);
      }
    } else {
      break;
    }
  }
  return Status::Ok();
}

// The list's text is scanned as it comes: whole entries gather into a
// window, decoded once it is large enough, at the list's end, or before an
// entry that is no object.
Status UserListReader::State::ScanList() {
  size_t i = scan;
  while (i < buf.size() && phase == Phase::kList) {
    if (slot == Slot::kIn) {
      ScanEntry(&i);
      continue;
    }
    const char c = buf[i];
    ++i;
    if (IsWhitespace(c)) continue;
    TREL_ASSIGN_OR_RETURN(const ListStep step,
                          slot == Slot::kAfter ? ScanAfterEntry(c, &i) : ScanEntryStart(c, i));
    if (step == ListStep::kDone) return Status::Ok();
  }
  if (phase != Phase::kList) return Status::Ok();
  scan = i;
  return DropScanned();
}

// Inside an entry: on to its end, to the end of buf, or to a bound it
// breaks. Whole blocks of text go by ReadBlock; the last bytes one by one.
void UserListReader::State::ScanEntry(size_t* at) {
  size_t i = *at;
  while (i < buf.size() && slot == Slot::kIn) {
    if (buf.size() - i >= JsonOutline::kBlockBytes) {
      ScanBlock(&i);
      continue;
    }
    // Most of an entry's text is inside strings: leap to the next quote or
    // backslash.
    if (outline.in_string_text()) {
      i += JsonOutline::StringTextLength(std::string_view(buf).substr(i));
      if (i - entry_start > limits.max_user_bytes) {
        FailBound(Failure::kTooLarge);
        break;
      }
      if (i == buf.size()) break;
    }
    const JsonOutline::Mark mark = outline.Take(buf[i]);
    if (mark != JsonOutline::Mark::kOther && !TakeMark(mark, i)) break;
    ++i;
    if (slot == Slot::kIn && i - entry_start > limits.max_user_bytes) {
      FailBound(Failure::kTooLarge);
      break;
    }
  }
  *at = i;
}

// The block of text at `*at`, inside an entry: its brackets are taken in
// order up to the entry's end. `*at` moves past the block, or past the
// entry's closing bracket.
void UserListReader::State::ScanBlock(size_t* at) {
  const size_t i = *at;
  const JsonOutline::Block block = outline.ReadBlock(buf.data() + i);
  uint64_t brackets = block.open | block.close;
  while (brackets != 0) {
    const int bit = __builtin_ctzll(brackets);
    brackets &= brackets - 1;
    const size_t pos = i + static_cast<size_t>(bit);
    // The bytes before the bracket were taken: as Take, one by one, bounds
    // them.
    if (pos - entry_start > limits.max_user_bytes) {
      FailBound(Failure::kTooLarge);
      return;
    }
    const bool open = ((block.open >> bit) & 1) != 0;
    if (!TakeMark(outline.TakeBracket(open), pos)) return;
    if (slot != Slot::kIn) {
      *at = pos + 1;
      return;
    }
  }
  outline.TakeBlockEnd(block);
  *at = i + JsonOutline::kBlockBytes;
  if (*at - entry_start > limits.max_user_bytes) FailBound(Failure::kTooLarge);
}

// A bracket of the entry at `pos` in buf, taken already by the outline:
// counts it and checks the bounds, or ends the entry. False when a bound
// failed the reading.
bool UserListReader::State::TakeMark(JsonOutline::Mark mark, size_t pos) {
  if (mark == JsonOutline::Mark::kOpen) {
    ++window_values;
    if (outline.depth() > limits.max_depth) {
      FailBound(Failure::kTooDeep);
      return false;
    }
    if (++entry_values > limits.max_user_values) {
      FailBound(Failure::kTooLarge);
      return false;
    }
  } else if (outline.depth() == 0) {
    window_end = pos + 1;
    slot = Slot::kAfter;
    ++entries;
  }
  return true;
}

// After an entry: ',' (the window is decoded once large enough) or the
// list's ']'. `*at` is just past `c`.
base::Result<ListStep> UserListReader::State::ScanAfterEntry(char c, size_t* at) {
  if (c == ',') {
    slot = Slot::kEntry;
    if (window_end - window_start >= limits.window_bytes || window_values >= limits.window_values) {
      scan = *at;
      TREL_RETURN_IF_ERROR(DecodeWindow());
      *at = scan;
    }
    return ListStep::kGoOn;
  }
  if (c == ']') {
    scan = *at;
    TREL_RETURN_IF_ERROR(DecodeWindow());
    if (phase != Phase::kList) return ListStep::kDone;
    return EndList(scan);
  }
  Fail(Failure::kSyntax);
  return ListStep::kGoOn;
}

// Where an entry should start (after '[' or ','): an object begins one; an
// empty list ends; anything else ends the streamed reading. `at` is just
// past `c`.
base::Result<ListStep> UserListReader::State::ScanEntryStart(char c, size_t at) {
  if (c == '{') {
    slot = Slot::kIn;
    outline = JsonOutline();
    outline.Take(c);
    entry_values = 1;
    ++window_values;
    entry_start = at - 1;
    if (window_start == std::string::npos) window_start = entry_start;
    return ListStep::kGoOn;
  }
  if (c == ']' && slot == Slot::kFirst) return EndList(at);
  if (slot == Slot::kFirst) {
    // A list that does not start with an object: read whole.
    phase = Phase::kWhole;
    std::string().swap(buf);
    return ListStep::kDone;
  }
  // After ',': an entry that is no object fails the list, once the users
  // before it are read (an earlier failure comes first).
  scan = at - 1;
  TREL_RETURN_IF_ERROR(DecodeWindow());
  if (phase != Phase::kList) return ListStep::kDone;
  std::string_view kind;
  switch (c) {
    case 'n': kind = "null"; break;
    case '[': kind = "array"; break;
    case '"': kind = "string"; break;
    case 't':
    case 'f': kind = "bool"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) kind = "number";
      break;
  }
  if (kind.empty()) {
    Fail(Failure::kSyntax);
  } else if (kind == "null") {
    FailRule(base::Error(fmt::format("null entry in \"posix_users\" at index {}", entries)));
  } else {
    FailRule(base::TypeErrorOf(kind, "posix_users", "object"));
  }
  return ListStep::kDone;
}

// The list's ']' was just before `at`: the rest of buf is what follows the
// list.
base::Result<ListStep> UserListReader::State::EndList(size_t at) {
  phase = Phase::kAfterList;
  const std::string rest = buf.substr(at);
  std::string().swap(buf);
  TREL_RETURN_IF_ERROR(Scan(rest));
  return ListStep::kDone;
}

// Once buf is scanned up to `scan`: a window that has stopped growing is
// read, and the text no longer needed goes.
Status UserListReader::State::DropScanned() {
  // White space between entries is not kept waiting: a window whose text
  // has stopped growing is read now (once the byte after it is here).
  if (window_start != std::string::npos && slot != Slot::kIn && window_end < buf.size() &&
      buf.size() - window_start > limits.window_bytes) {
    TREL_RETURN_IF_ERROR(DecodeWindow());
    if (phase != Phase::kList) return Status::Ok();
  }
  // Drop the text no longer needed: everything before the pending window,
  // or before the entry being read, or all of it; but the byte just before.
  size_t keep = scan;
  if (window_start != std::string::npos) {
    keep = window_start;
  } else if (slot == Slot::kIn) {
    keep = entry_start;
  }
  if (keep > 1) {
    const size_t drop = keep - 1;
    buf.erase(0, drop);
    scan -= drop;
    entry_start -= std::min(entry_start, drop);
    window_end -= std::min(window_end, drop);
    if (window_start != std::string::npos) window_start -= drop;
  }
  return Status::Ok();
}

Status UserListReader::State::DecodeWindow() {
  if (window_start == std::string::npos) return Status::Ok();
  // The window is read where it lies, as "[" entries "]": the bytes around
  // it are separators, put back once it is read. The parser reads (and
  // ignores) up to its padding past the end.
  const size_t begin = window_start - 1;
  const size_t end = window_end + 1;
  if (buf.capacity() < end + simdjson::SIMDJSON_PADDING) {
    buf.reserve(std::max(end + simdjson::SIMDJSON_PADDING, buf.capacity() * 2));
  }
  const char before = buf[begin];
  const char after = buf[window_end];
  buf[begin] = '[';
  buf[window_end] = ']';
  const std::string_view window(buf.data() + begin, end - begin);
  window_values = 0;
  Status decoded = DecodeText(window);
  if (phase == Phase::kFailed) return decoded;  // buf is gone
  buf[begin] = before;
  buf[window_end] = after;
  // What follows the window in buf is kept for the next, from its last
  // byte on.
  buf.erase(0, window_end);
  scan -= window_end;
  entry_start -= std::min(entry_start, window_end);
  window_start = std::string::npos;
  window_end = 0;
  return decoded;
}

// Decodes the window `window` (an array of entries, padded) and hands its
// users on.
Status UserListReader::State::DecodeText(std::string_view window) {
  // The common form first: it needs the UTF-8 checked, which is all the
  // parser's first stage would add.
  size_t count = 0;
  if (simdjson::validate_utf8(window) && ReadCommonWindow(window, &records, &count)) {
    if (users.capacity() != 0) std::vector<PosixUser>().swap(users);
    for (size_t k = 0; k < count; ++k) {
      TREL_RETURN_IF_ERROR(on_user(records[k]));
      ++delivered;
    }
    index += count;
    return Status::Ok();
  }
  // The general decoder makes records of its own: the window's records are
  // not held twice.
  std::vector<PosixUser>().swap(records);
  od::document doc;
  if (parser.iterate(window.data(), window.size(), window.size() + simdjson::SIMDJSON_PADDING)
          .get(doc) != simdjson::SUCCESS) {
    Fail(Failure::kSyntax);
    return Status::Ok();
  }
  Decoder decoder(window);
  users.clear();
  decoder.ReadUserWindow(doc, &users, &index, &status);
  if (decoder.failed()) {
    Fail(Failure::kSyntax);
    return Status::Ok();
  }
  if (!status.ok()) {
    FailRule(status.error());
    return Status::Ok();
  }
  for (PosixUser& user : users) {
    TREL_RETURN_IF_ERROR(on_user(user));
    ++delivered;
  }
  users.clear();
  return Status::Ok();
}

base::Result<UserListReader::Outcome> UserListReader::State::Finish() {
  switch (phase) {
    case Phase::kTail:
    case Phase::kIgnored: return Outcome::kDone;
    case Phase::kPrefix:
    case Phase::kWhole: TREL_RETURN_IF_ERROR(Whole()); return Outcome::kDone;
    default: break;
  }
  // The body ended inside the list, or went wrong: the syntax of the whole
  // text comes first.
  bool too_deep = false;
  TREL_RETURN_IF_ERROR(spill->CheckSyntax(limits.max_depth, &too_deep));
  if (too_deep && failure != Failure::kTooDeep) {
    return base::Error(fmt::format("user list nested deeper than {} levels", limits.max_depth));
  }
  switch (failure) {
    case Failure::kRule: return *rule_error;
    case Failure::kTooLarge:
      return base::Error(fmt::format("user at index {} exceeds the limit of {}", failed_index,
                                     base::SizeText(limits.max_user_bytes)));
    case Failure::kTooDeep:
      return base::Error(fmt::format("value at user index {} nested deeper than {} levels",
                                     failed_index, limits.max_depth));
    default: break;
  }
  // Valid text that the windows misread, or a member after the list: the
  // whole-document reading decides.
  if (delivered > 0) return Outcome::kReadWhole;
  TREL_RETURN_IF_ERROR(Whole());
  return Outcome::kDone;
}

Status UserListReader::State::Whole() {
  // The records of a body read whole are all held at once, and unknown
  // values are walked with a frame per open bracket: both are bounded
  // before reading, and the depth even before the syntax check, which holds
  // a little for each open bracket too.
  WholeOutline outline;
  TREL_RETURN_IF_ERROR(spill->ForEachPiece([&outline](std::string_view piece) {
    outline.Feed(piece);
    return Status::Ok();
  }));
  if (outline.max_depth > limits.max_depth) {
    return base::Error(fmt::format("user list nested deeper than {} levels", limits.max_depth));
  }
  if (spill->size() > limits.max_whole_bytes || outline.values > limits.max_whole_values) {
    bool too_deep = false;
    TREL_RETURN_IF_ERROR(spill->CheckSyntax(limits.max_depth, &too_deep));
    if (spill->size() > limits.max_whole_bytes) {
      return base::Error("user list of unusual shape exceeds the limit of " +
                         base::SizeText(limits.max_whole_bytes));
    }
    return base::Error(
        fmt::format("user list of unusual shape holds more than {} objects and arrays",
                    limits.max_whole_values));
  }
  TREL_ASSIGN_OR_RETURN(std::string body, spill->ReadAll());
  TREL_ASSIGN_OR_RETURN(PosixUsers all, DecodePosixUsersInPlace(&body));
  for (PosixUser& user : all.posix_users) TREL_RETURN_IF_ERROR(on_user(user));
  return Status::Ok();
}

}  // namespace trel::userlist
