// The reading of user-list JSON with simdjson's On Demand parser, straight
// into the records (see posix_users.h for the rules). Internal to the sync
// module: posix_users.cc reads whole bodies and windows with it, the
// streaming reader (user_list_stream.h) windows of a body as it arrives.
//
// simdjson checks the UTF-8 of the whole text and the structure of what is
// read; every value the records do not take (unknown members, values of the
// wrong type) is walked too, so that bad syntax anywhere is found, as the
// document parser would find it. Any such failure is then worded by that
// parser (base::CheckJsonSyntax), so the texts stay its own.
//
// The class is declared here, and the walk (decoder.cc) is defined apart:
// its templates are instantiated only there, for the records it reads.
#ifndef TREL_USERLIST_DECODER_H_
#define TREL_USERLIST_DECODER_H_

#include <cstddef>
#include <string_view>
#include <vector>

// Unknown values are walked without recursion to any depth the body has.
// Unoptimised builds of the header turn on its development checks, which
// assert that a document stays within the parser's depth bound (1024) and
// would abort on the deep bodies this reader accepts; optimised builds read
// them correctly, as the depth is then only a counter. Every build reads as
// the optimised one does.
#define SIMDJSON_DEVELOPMENT_CHECKS 0
#include <simdjson.h>

#include "base/result.h"
#include "userlist/posix_users.h"

namespace trel::userlist::decoding {

namespace od = simdjson::ondemand;
using base::Status;

static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING);

// A user takes a few hundred bytes of text, and a record about 256 bytes:
// guessing 256 bytes of text a user makes room for at most about as many
// bytes as the text has. The part never used costs address space, not
// memory; a list of smaller users just grows further.
inline constexpr size_t kUserTextSizeGuess = 256;

// The reading of one body. Two kinds of failure: bad syntax, which ends the
// reading at once (failed() turns true and stays so; the Status results are
// then meaningless), and a value breaking the rules, which comes back as a
// Status while the reading goes on to the end of the text.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }

  // The whole body; `doc` must start with an object.
  Status ReadBody(od::document& doc, PosixUsers* out);

  // One window of the user list (see user_list_windows.h), read as the
  // document `doc`, an array: its users are appended to `out`, numbered
  // from `*index`; `*status` carries the list's failure from window to
  // window.
  void ReadUserWindow(od::document& doc, std::vector<PosixUser>* out, size_t* index,
                      Status* status);

 private:
  // The walk over a document, in decoder.cc: the reading of each value
  // and record, which only that file needs.
  class Walk;

  const std::string_view text_;
  bool failed_ = false;
};

}  // namespace trel::userlist::decoding

#endif  // TREL_USERLIST_DECODER_H_
