// The program's build values and the version block printed from them.
// Values are set once during start-up, before anything is printed, and only
// read afterwards.
#ifndef TREL_CONFIGHOME_VERSION_H_
#define TREL_CONFIGHOME_VERSION_H_

#include <string>
#include <string_view>

namespace trel::confighome {

// Replaces the defaults ("Varnel CLI", "N/A", "N/A").
void SetBuildValues(std::string program_name, std::string version, std::string build_time);

// "<program>/<version> (linux/amd64)", with "0000000-dev" for a version of
// exactly "N/A".
std::string Version();

// The build time unchanged, or for "N/A" the current UTC time as
// "2006-01-02 15:04 UTC".
std::string ReleaseDate();

// The version block of a program, the one formatter of both programs'
// banners: "<program>/<version> (linux/<arch>)\nRelease Date: <date>\n",
// where <arch> is the architecture the program was built for ("amd64",
// "arm64", "386", else "unknown"). The values are written as given.
std::string VersionBanner(std::string_view program, std::string_view version,
                          std::string_view release_date);

// Writes Version() and "Release Date: <ReleaseDate()>" as two lines on
// standard output. Write failures are ignored.
void PrintVersion();

}  // namespace trel::confighome

#endif  // TREL_CONFIGHOME_VERSION_H_
