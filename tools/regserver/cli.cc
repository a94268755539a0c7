#include "regserver/cli.h"

#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::regserver {

const char kUsage[] = R"(trel-regserver: a development registration server for trel-ssh-ctl and
trel-ssh-metadata, speaking HTTPS with mutual TLS on the host's loopback.

Usage:
  trel-regserver init DIR [--port N] [--force]
  trel-regserver serve --state DIR [--listen HOST:PORT] [--port-file FILE]
                       [--fail-status CODE[:PATH-PREFIX]]... [--delay-ms N]
  trel-regserver --help

init DIR
  Creates DIR (mode 0700) with a root CA (ca.crt, ca.key), a server
  certificate for localhost and 127.0.0.1 (server.crt, server.key), a host
  identity whose first URI name is urn:uuid:<random UUID> (identity.crt,
  identity.key) and a configuration home DIR/home whose config/defaults.json
  points at https://127.0.0.1:N (N from --port, default 8443) and trusts
  ca.crt, and whose config/identity.json names the identity. Key files have
  mode 0600. Refuses a directory that already has a CA unless --force is given.

serve --state DIR
  Serves DIR until SIGINT or SIGTERM. Only clients with a certificate issued
  by DIR/ca.crt are accepted.
  --listen HOST:PORT   address to listen on (default 127.0.0.1:8443); port 0
                       picks a free port
  --port-file FILE     write the port listened on to FILE once ready
  The ca-url of DIR/home/config/defaults.json is rewritten with the address
  really listened on before the server reports "listening on HOST:PORT".

  Routes (paths under the base URL):
    PUT|DELETE /1.0/ssh/hosts/{id}             register (query hostname, bastion,
                                               is-bastion, tags) or remove a host
    PUT|DELETE /ssh/sessions, /1.0/ssh/sessions, /1.0/ssh/sessions/substitute
                                               open or close a session report
                                               (query host, user, timestamp,
                                               boot_id, session_id, ...)
    GET /1.0/ssh/hosts/{id}/users              serves DIR/hosts/{id}/users.json
    GET /1.0/ssh/hosts/{id}/sudoers            serves DIR/hosts/{id}/sudoers.json
  Hosts and open sessions are kept in DIR/inventory.json. Every request is
  logged on one line to standard output and DIR/requests.log: method, path
  with query, status and the client certificate's subject.

  Test knobs:
  --fail-status CODE[:PATH-PREFIX]
                       answer CODE with the body "forced status CODE" to every
                       request whose path starts with PATH-PREFIX (all paths
                       when omitted); may be repeated, the first match wins
  --delay-ms N         wait N milliseconds before handling each request
)";

namespace {

class ArgReader {
 public:
  explicit ArgReader(const std::vector<std::string>& args) : args_(args) {}

  bool Done() const { return pos_ >= args_.size(); }
  const std::string& Peek() const { return args_[pos_]; }
  std::string Next() { return args_[pos_++]; }

  // Splits an option argument into its name (without dashes) and an inline
  // value; false when the argument is not an option.
  static bool SplitOption(const std::string& arg, std::string* name, std::string* value,
                          bool* has_value) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    const size_t eq = body.find('=');
    *has_value = eq != std::string::npos;
    *name = body.substr(0, eq);
    *value = *has_value ? body.substr(eq + 1) : "";
    return !name->empty();
  }

  base::Result<std::string> Value(const std::string& name, const std::string& inline_value,
                                  bool has_value) {
    if (has_value) return inline_value;
    if (Done()) return base::Error(fmt::format("option --{} needs a value", name));
    return Next();
  }

 private:
  const std::vector<std::string>& args_;
  size_t pos_ = 0;
};

base::Result<int> ParseInt(const std::string& name, const std::string& text, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return base::Error(fmt::format("invalid value {} for --{}", base::Quote(text), name));
  }
  return v;
}

base::Error UnknownOption(const std::string& command, const std::string& arg) {
  return base::Error(fmt::format("unknown option {} for {}", base::Quote(arg), command));
}

base::Result<Command> ParseInit(ArgReader& r) {
  InitOptions out;
  while (!r.Done()) {
    const std::string arg = r.Next();
    std::string name, value;
    bool has_value = false;
    if (!ArgReader::SplitOption(arg, &name, &value, &has_value)) {
      if (!out.dir.empty()) return base::Error(fmt::format("unexpected argument {}", base::Quote(arg)));
      out.dir = arg;
      continue;
    }
    if (name == "port") {
      auto v = r.Value(name, value, has_value);
      if (!v.ok()) return v.error();
      auto port = ParseInt(name, *v, 1, 65535);
      if (!port.ok()) return port.error();
      out.port = *port;
    } else if (name == "force" && !has_value) {
      out.force = true;
    } else if (name == "help" || name == "h") {
      return Command(HelpCommand{});
    } else {
      return UnknownOption("init", arg);
    }
  }
  if (out.dir.empty()) return base::Error("init needs a directory");
  return Command(std::move(out));
}

base::Result<Command> ParseServe(ArgReader& r) {
  ServeOptions out;
  while (!r.Done()) {
    const std::string arg = r.Next();
    std::string name, value;
    bool has_value = false;
    if (!ArgReader::SplitOption(arg, &name, &value, &has_value)) {
      return base::Error(fmt::format("unexpected argument {}", base::Quote(arg)));
    }
    if (name == "help" || name == "h") return Command(HelpCommand{});
    auto v = r.Value(name, value, has_value);
    if (!v.ok()) return v.error();
    if (name == "state") {
      out.state_dir = *v;
    } else if (name == "listen") {
      auto addr = ParseListenAddress(*v);
      if (!addr.ok()) return addr.error();
      out.listen = *addr;
    } else if (name == "port-file") {
      out.port_file = *v;
    } else if (name == "fail-status") {
      auto f = ParseForcedStatus(*v);
      if (!f.ok()) return base::Error::Wrap("invalid value for --fail-status", f.error());
      out.routes.forced.push_back(*f);
    } else if (name == "delay-ms") {
      auto ms = ParseInt(name, *v, 0, 600000);
      if (!ms.ok()) return ms.error();
      out.routes.delay = std::chrono::milliseconds(*ms);
    } else {
      return UnknownOption("serve", arg);
    }
  }
  if (out.state_dir.empty()) return base::Error("serve needs --state DIR");
  return Command(std::move(out));
}

}  // namespace

base::Result<Command> ParseCommandLine(const std::vector<std::string>& args) {
  ArgReader r(args);
  if (r.Done()) return base::Error("missing command (init or serve)");
  const std::string command = r.Next();
  if (command == "init") return ParseInit(r);
  if (command == "serve") return ParseServe(r);
  if (command == "help" || command == "--help" || command == "-help" || command == "-h") {
    return Command(HelpCommand{});
  }
  return base::Error(fmt::format("unknown command {}", base::Quote(command)));
}

}  // namespace trel::regserver
