// Entry of trel-regserver, the development registration server.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/builtins/builtins.h"
#include "regserver/cli.h"
#include "regserver/init.h"
#include "regserver/serve.h"

namespace {

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "trel-regserver: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trel::regserver;
  trel::crypto::RegisterBuiltins();
  auto command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.ok()) {
    return Fail(command.error().Text() + " (see trel-regserver --help)", 2);
  }
  // A client that goes away mid-answer must end that connection only, not
  // the server: writes to it then fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  if (std::holds_alternative<HelpCommand>(*command)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (auto* init = std::get_if<InitOptions>(&*command)) {
    auto result = InitStateDir(*init);
    if (!result.ok()) return Fail(result.error().Text(), 1);
    std::printf("initialised %s\nhost ID: %s\nconfiguration home: %s/home\n", result->dir.c_str(),
                result->host_id.c_str(), result->dir.c_str());
    return 0;
  }
  auto status = Serve(std::get<ServeOptions>(*command));
  if (!status.ok()) return Fail(status.error().Text(), 1);
  return 0;
}
