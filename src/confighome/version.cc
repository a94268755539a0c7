/*
 * Keeps the program's build values in one static object and formats the version text from them.
 * SetBuildValues replaces the values, and Version, ReleaseDate and PrintVersion read them,
 * substituting a fallback where a value is still "N/A". No lock guards the object, so setting must
 * be finished before other threads read.
 */
#include "confighome/version.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace trel::confighome {
namespace {

constexpr char kNotAvailable[] = "N/A";
constexpr char kDevVersion[] = "0000000-dev";
constexpr char kOs[] = "linux";

#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#else
// Other architectures still build and merely report this word.
constexpr char kArch[] = "unknown";
#endif

struct BuildValues {
  std::string program_name = "Varnel CLI";
  std::string version = kNotAvailable;
  std::string build_time = kNotAvailable;
};

BuildValues& Values() {
  static BuildValues values;
  return values;
}

std::string VersionLine(std::string_view program, std::string_view version) {
  return fmt::format("{}/{} ({}/{})", program, version, kOs, kArch);
}

}  // namespace

void SetBuildValues(std::string program_name, std::string version, std::string build_time) {
  BuildValues& v = Values();
  v.program_name = std::move(program_name);
  v.version = std::move(version);
  v.build_time = std::move(build_time);
}

std::string Version() {
  const BuildValues& v = Values();
  // The two branches differ in type, so the result is a temporary string, which the const
  // reference keeps alive until the function returns. Program "demo" with version "N/A" on x86_64
  // gives "demo/0000000-dev (linux/amd64)".
  const std::string& version = v.version == kNotAvailable ? kDevVersion : v.version;
  return VersionLine(v.program_name, version);
}

std::string ReleaseDate() {
  const BuildValues& v = Values();
  if (v.build_time != kNotAvailable) return v.build_time;
  // The fallback is computed on each call, so calls in different minutes give different dates.
  const std::time_t now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  // The formatted date takes 20 characters and a terminator, which fits with room to spare.
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M UTC", &utc);
  return buf;
}

std::string VersionBanner(std::string_view program, std::string_view version,
                          std::string_view release_date) {
  return fmt::format("{}\nRelease Date: {}\n", VersionLine(program, version), release_date);
}

void PrintVersion() {
  const BuildValues& v = Values();
  const std::string& version = v.version == kNotAvailable ? kDevVersion : v.version;
  const std::string text = VersionBanner(v.program_name, version, ReleaseDate());
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace trel::confighome
