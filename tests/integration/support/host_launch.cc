/*
 * Builds launch descriptions only; nothing is started here. DaemonLaunch puts its file flags ahead
 * of the caller's arguments and passes the combined list to HostLaunch, which adds the program
 * name and the environment.
 */
#include "support/host_launch.h"

namespace trel::itest {

ProcessOptions HostLaunch(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, const std::string& home) {
  ProcessOptions launch;
  // The program goes in as argv[0], so HostLaunch("p", {"-v"}, ...) gives {"p", "-v"}.
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env["HOME"] = dir;
  launch.env["TRELPATH"] = home;
  launch.env["TREL_SPOOL_DIR"] = dir + "/spool";
  return launch;
}

ProcessOptions DaemonLaunch(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir, const std::string& home) {
  std::vector<std::string> all = {
      "-state-file",         dir + "/state.json", "-nss-file", dir + "/nss.db", "-access-journal",
      dir + "/access.jsonl", "-metrics-file",     "",          "-sudoers-file", dir + "/sudoers"};
  all.insert(all.end(), args.begin(), args.end());
  return HostLaunch(program, all, dir, home);
}

}  // namespace trel::itest
