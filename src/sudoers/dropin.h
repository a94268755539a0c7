// The sudoers drop-in that gives the service's sudoers their rights by UID:
//
//   #2003 ALL=(ALL:ALL) NOPASSWD: ALL
//
// A rule naming the user's UID does not depend on the group list a session
// was started with, so a sudoer removed at a sync loses sudo at once, in
// sessions already open too; and numbers are all the server's data puts in
// it, so nothing the server sends can become sudoers syntax.
#ifndef TREL_SUDOERS_DROPIN_H_
#define TREL_SUDOERS_DROPIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/temp_files.h"

namespace trel::sudoers {

// Where the daemon keeps the drop-in unless told otherwise. sudo reads every
// file of /etc/sudoers.d whose name has no '.' and does not end in '~'.
inline constexpr char kDefaultSudoersFile[] = "/etc/sudoers.d/trel-ssh-sudoers";
// The program that checks a drop-in before it goes in place.
inline constexpr char kVisudo[] = "/usr/sbin/visudo";

// The drop-in's text: a comment saying who writes it, then one rule a UID,
// in the order given.
std::string DropInText(const std::vector<uint32_t>& uids);

// Makes `path` hold the rules of `uids`, or removes it when `uids` is empty.
// A file that holds the text already is left alone. Otherwise the text goes
// to a temporary file beside it (recorded in `temps` when given), mode 0440,
// synced, checked with `<visudo> -cf <temp>`, and renamed over `path`; a
// text visudo refuses never reaches `path`. Returns whether `path` changed.
// Errors: "open <temp>: <errno text>", "write <temp>: <errno text>",
// "fsync <temp>: <errno text>", "<visudo> -cf <temp> failed (exit status
// <n>)" (127: it could not be run), "rename <temp> <path>: <errno text>",
// "unlink <path>: <errno text>".
base::Result<bool> UpdateDropIn(const std::string& path, const std::vector<uint32_t>& uids,
                                base::TempFiles* temps = nullptr,
                                const std::string& visudo = kVisudo);

}  // namespace trel::sudoers

#endif  // TREL_SUDOERS_DROPIN_H_
