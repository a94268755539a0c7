/*
 * Turns the arguments of trel-regserver into a Command holding InitOptions, ServeOptions or
 * HelpCommand, and holds the usage text. ParseCommandLine settles help requests first and then
 * chooses ParseInit or ParseServe by the first argument. Each of these registers flags that write
 * into a local options struct, runs ParseFlags, and then checks what can be judged only after the
 * last argument, such as a missing directory. The first error ends the parsing and is returned as
 * text. No server is started here, but a --fail-body file is already read.
 */
#include "regserver/cli.h"

#include <charconv>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/quote.h"
#include "cli/flagset/flagset.h"
#include "regserver/pki.h"

namespace trel::regserver {

// This text is written separately from the flags registered below, so a new option, default or
// range has to be changed in both places.
const char kUsage[] = R"(trel-regserver: a development registration server for trel-ssh-ctl and
trel-ssh-metadata, speaking HTTPS with mutual TLS on the host's loopback.

Usage:
  trel-regserver init DIR [--port N] [--force] [--key-type TYPE]
                       [--cert-lifetime DURATION]
  trel-regserver serve --state DIR [--listen HOST:PORT] [--port-file FILE]
                       [--fail-status CODE[:PATH-PREFIX]]... [--fail-body FILE]
                       [--delay-ms N] [--renew-answer FILE]
                       [--stats-file FILE] [--no-etag] [--threads N]
  trel-regserver --help

init DIR
  Creates DIR (mode 0700) with a root CA (ca.crt, ca.key), a server
  certificate for localhost and 127.0.0.1 (server.crt, server.key), a host
  identity whose first URI name is urn:uuid:<random UUID> (identity.crt,
  identity.key) and a configuration home DIR/home whose config/defaults.json
  points at https://127.0.0.1:N (N from --port, default 8443) and trusts
  ca.crt, and whose config/identity.json names the identity key and
  DIR/home/identity/identity.crt, a copy of identity.crt that renewals
  replace. Key files have mode 0600.
  --cert-lifetime DURATION
                       lifetime of the host identity certificate, e.g. 2m or
                       720h (default 87600h); it is backdated by a tenth of
                       that, at most 1h. Renewals keep the lifetime, counted
                       from the renewal. Refuses a directory that already has a CA unless --force is given.
  The keys are of --key-type: ec-p256 (the default), ec-p384, ec-p521,
  rsa-2048, rsa-3072 or ed25519. The certificates are made by the toolkit's
  software certificate authority, with random 128-bit serial numbers.

serve --state DIR
  Serves DIR until SIGINT or SIGTERM. Only clients with a certificate issued
  by DIR/ca.crt are accepted.
  --listen HOST:PORT   address to listen on (default 127.0.0.1:8443); port 0
                       picks a free port
  --port-file FILE     write the port listened on to FILE once ready
  --stats-file FILE    append one line per request to FILE for measuring load:
                       milliseconds since the epoch, method, path without
                       query, status and bytes of the answer's body
  --no-etag            serve the two lists without an ETag and ignore
                       If-None-Match (every GET is answered in full)
  --threads N          threads answering requests (default: the HTTP library's,
                       at least 8); a thread stays with a kept-alive
                       connection until the client closes it or 5 s after
                       its last request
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
    POST /renew                                renews the client certificate (empty
                                               body): JSON {"crt", "ca", "certChain",
                                               "tlsOptions"}
  Hosts and open sessions are kept in DIR/inventory.json. Every request is
  logged on one line to standard output and DIR/requests.log: method, path
  with query, status and the client certificate's subject.

  Test knobs:
  --fail-status CODE[:PATH-PREFIX]
                       answer CODE with the body "forced status CODE" to every
                       request whose path starts with PATH-PREFIX (all paths
                       when omitted); may be repeated, the first match wins
  --fail-body FILE     the body of those answers is the content of FILE
  --delay-ms N         wait N milliseconds before handling each request
  --renew-answer FILE  answer POST /renew with the certificates of the PEM
                       file FILE (read at each request): the first as "crt"
                       and all of them as "certChain", whatever the client
                       presented
)";

namespace {

// One or two dashes, with the short or the long word. The bare word "help" is accepted only as the
// command, in ParseCommandLine.
bool IsHelp(const std::string& arg) {
  return arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h";
}

// An integer option value within [min, max].
std::function<base::Status(std::string_view)> IntValue(int* target, int min, int max) {
  // `target` is captured as a plain pointer and must outlive the parsing; the callers here pass
  // locals and finish parsing before they return.
  return [target, min, max](std::string_view text) -> base::Status {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the check on `end` refuses "80x",
    // which would otherwise pass as 80. A number too large for int is reported through `ec`.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return base::Error("parse error");
    }
    // The target is written only after this check, so a refused value leaves the earlier one in
    // place. With the range 1..65535, "0" parses but is refused here.
    if (v < min || v > max) return base::Error(fmt::format("not in {}..{}", min, max));
    *target = v;
    return base::Status::Ok();
  };
}

// Parses `args` with `flags`, taking the arguments that are not options as
// positional ones (options may come before and after them). The parser's
// first message line becomes the error.
base::Status ParseFlags(cli::flagset::FlagSet& flags, const std::ostringstream& out,
                        std::vector<std::string> args, std::vector<std::string>* positional) {
  // Each round parses up to the first argument that is no option, moves that one to `positional`
  // and parses the rest again. For "DIR --force" the first round stops at DIR and the second takes
  // --force. The list gets shorter with each further round, so the loop ends.
  for (;;) {
    // A status means the parser stopped early. Its message is read from `out`, which must
    // therefore be the stream that `flags` was built with. Text without a line break is taken
    // whole.
    if (std::optional<int> status = flags.Parse(args)) {
      const std::string text = out.str();
      return base::Error(text.substr(0, text.find('\n')));
    }
    if (flags.args().empty()) return base::Status::Ok();
    positional->push_back(flags.args().front());
    args.assign(flags.args().begin() + 1, flags.args().end());
  }
}

base::Result<Command> ParseInit(const std::vector<std::string>& args) {
  // The flags write into `out` through pointers and references, so it is declared before them and
  // moved into the result only once parsing is over.
  InitOptions out;
  std::ostringstream messages;
  cli::flagset::FlagSet flags("init", &messages);
  // Port 0 is refused here, unlike a listen address, because the ca-url written by init needs a
  // definite port.
  flags.Func("port", "port written into the configuration home's ca-url",
             IntValue(&out.port, 1, 65535));
  flags.Bool("force", &out.force, false, "replace the certificates of an initialised directory");
  flags.Func("key-type", "type of every key made", [&out](std::string_view v) -> base::Status {
    // The call serves as a check: its parsed result is dropped and the name is stored as typed.
    TREL_RETURN_IF_ERROR(ParseKeyType(v));
    out.key_type = std::string(v);
    return base::Status::Ok();
  });
  flags.Func("cert-lifetime", "lifetime of the host identity certificate",
             [&out](std::string_view v) -> base::Status {
               TREL_ASSIGN_OR_RETURN(const base::Duration d, base::ParseDuration(v));
               // Exactly 1s passes; a shorter duration, zero included, is refused even though it
               // parses.
               if (d < std::chrono::seconds(1)) return base::Error("must be at least 1s");
               out.cert_lifetime = d;
               return base::Status::Ok();
             });
  std::vector<std::string> positional;
  TREL_RETURN_IF_ERROR(ParseFlags(flags, messages, args, &positional));
  if (positional.empty()) return base::Error("init needs a directory");
  // For "init a b" the message names b, the first argument too many.
  if (positional.size() > 1) {
    return base::Error(fmt::format("unexpected argument {}", base::Quote(positional[1])));
  }
  out.dir = positional.front();
  return Command(std::move(out));
}

base::Result<Command> ParseServe(const std::vector<std::string>& args) {
  ServeOptions out;
  std::ostringstream messages;
  cli::flagset::FlagSet flags("serve", &messages);
  flags.String("state", &out.state_dir, "", "state directory made by init");
  // The address is parsed while the options are read, so a malformed one is reported as a command
  // line error.
  flags.Func("listen", "address to listen on", [&out](std::string_view v) -> base::Status {
    auto addr = ParseListenAddress(v);
    if (!addr.ok()) return addr.error();
    out.listen = *addr;
    return base::Status::Ok();
  });
  flags.String("port-file", &out.port_file, "", "file to write the port listened on to");
  flags.Func("fail-status", "answer CODE to paths starting with PATH-PREFIX",
             [&out](std::string_view v) -> base::Status {
               auto f = ParseForcedStatus(v);
               if (!f.ok()) return f.error();
               // Repeated options are appended in the order typed, which the rule "the first match
               // wins" in the usage text depends on.
               out.routes.forced.push_back(*f);
               return base::Status::Ok();
             });
  flags.String("renew-answer", &out.renew_answer, "",
               "answer POST /renew with the certificates of this PEM file");
  flags.Func("fail-body", "the body of the forced answers, read from FILE",
             [&out](std::string_view v) -> base::Status {
               // The file is read during parsing: a failed read ends it with an error, and later
               // changes to the file do not reach the stored body. For --renew-answer, by
               // contrast, just the path is stored.
               auto body = base::ReadFile(std::string(v), base::kConfigFileLimit);
               if (!body.ok()) return body.error();
               out.routes.forced_body = std::move(*body);
               return base::Status::Ok();
             });
  flags.String("stats-file", &out.stats_file, "", "append a measurement line per request to FILE");
  // The option is negative but the routes hold a positive switch, so the value goes through a
  // local and is inverted after parsing: without --no-etag, `etags` becomes true.
  bool no_etag = false;
  flags.Bool("no-etag", &no_etag, false, "serve the lists without ETag; ignore If-None-Match");
  // When the option is absent, `threads` keeps the default that ServeOptions gives it.
  flags.Func("threads", "threads answering requests", IntValue(&out.threads, 1, 10000));
  // IntValue needs an int to write to, so the delay is converted to milliseconds after parsing.
  // The range goes up to 600000 ms, which is ten minutes.
  int delay_ms = 0;
  flags.Func("delay-ms", "wait before handling each request", IntValue(&delay_ms, 0, 600000));
  std::vector<std::string> positional;
  TREL_RETURN_IF_ERROR(ParseFlags(flags, messages, args, &positional));
  // The state directory comes through --state alone. "serve DIR" therefore fails here with DIR
  // named, before the missing --state is noticed.
  if (!positional.empty()) {
    return base::Error(fmt::format("unexpected argument {}", base::Quote(positional.front())));
  }
  out.routes.delay = std::chrono::milliseconds(delay_ms);
  out.routes.etags = !no_etag;
  // The default is empty, so leaving the option out and giving it an empty value end in the same
  // error.
  if (out.state_dir.empty()) return base::Error("serve needs --state DIR");
  return Command(std::move(out));
}

}  // namespace

base::Result<Command> ParseCommandLine(const std::vector<std::string>& args) {
  // The first element must be the command itself, so the caller has to drop the program name
  // beforehand.
  if (args.empty()) return base::Error("missing command (init or serve)");
  const std::string& command = args.front();
  if (command == "help" || IsHelp(command)) return Command(HelpCommand{});
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help anywhere among the options shows the whole usage text.
  for (const auto& arg : rest) {
    // Arguments after "--" are not searched, so the last word of "init -- -h" does not ask for
    // help.
    if (arg == "--") break;
    // This scan runs before the options are parsed and does not know which words are option
    // values. Help therefore wins over an unknown command or a bad option, and "--port-file -h"
    // shows the usage text too.
    if (IsHelp(arg)) return Command(HelpCommand{});
  }
  if (command == "init") return ParseInit(rest);
  if (command == "serve") return ParseServe(rest);
  return base::Error(fmt::format("unknown command {}", base::Quote(command)));
}

}  // namespace trel::regserver
