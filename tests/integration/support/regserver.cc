/*
 * Runs the trel-regserver program for tests and turns what it leaves on disk into values they can
 * check. InitRegServer makes a state directory and learns the host ID from the program's output;
 * RegServer::Start then launches the server on that directory and polls a port file until a number
 * appears or the process ends. From then on the directory is the shared state: Requests and
 * Inventory read its files afresh at each call, and log text passes through ParseRequestLog,
 * ParseLine and ParseQuery. WriteConfigHome stands apart and needs no server.
 */
#include "support/regserver.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/path.h"

#ifndef TREL_REGSERVER_BIN
#error "TREL_REGSERVER_BIN must name the trel-regserver program"
#endif

namespace trel::itest {

namespace {

// A "%" without two hex digits after it is copied as it stands, so "a%2" stays "a%2" and no input
// is an error.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && base::HexValue(s[i + 1]) >= 0 &&
               base::HexValue(s[i + 2]) >= 0) {
      // For "%2C" this is 2 * 16 + 12 = 44, a comma.
      out += static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its key or value. "a=1&&b&c=x=y"
// gives (a, 1), (b, empty) and (c, x=y): empty pairs are dropped and only the first "=" separates.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The npos test ends the loop: npos + 1 wraps to 0, and substr(0) would hand back the same
    // text for ever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace_back(FormDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1)));
  }
  return out;
}

base::Result<LoggedRequest> ParseLine(std::string_view line) {
  auto bad = [&] { return base::Error(fmt::format("unexpected request log line: {}", line)); };
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  // DATE TIME METHOD TARGET STATUS, then the client field.
  for (int i = 0; i < 5; ++i) {
    // Fields are separated by exactly one space; a doubled space would yield an empty field and
    // shift the later ones.
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return bad();
    fields.push_back(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
  }
  LoggedRequest r;
  r.method = std::string(fields[2]);
  r.target = std::string(fields[3]);
  const size_t qmark = r.target.find('?');
  // Without a "?", qmark is npos and substr copies the whole target.
  r.path = r.target.substr(0, qmark);
  if (qmark != std::string::npos)
    r.query = ParseQuery(std::string_view(r.target).substr(qmark + 1));
  // from_chars stops at the first character that is not a digit, so the end pointer is compared
  // too; otherwise "204x" would pass as 204.
  auto [end, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), r.status);
  if (ec != std::errc() || end != fields[4].data() + fields[4].size()) return bad();
  // client="..." with the subject quoted; test subjects need no escapes.
  constexpr std::string_view kClient = "client=\"";
  // The size test rejects a lone opening quote, which is also the last character: 8 - 8 - 1 below
  // would wrap. An empty subject has 9 characters and gives length 0.
  if (rest.substr(0, kClient.size()) != kClient || rest.size() < kClient.size() + 1 ||
      rest.back() != '"') {
    return bad();
  }
  r.client = std::string(rest.substr(kClient.size(), rest.size() - kClient.size() - 1));
  return r;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string RegServerBinary() { return TREL_REGSERVER_BIN; }

// Tells a key sent with an empty value from one not sent, which Get cannot.
bool LoggedRequest::Has(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return true;
  }
  return false;
}

std::string LoggedRequest::Get(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> LoggedRequest::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  return keys;
}

// One malformed line fails the whole text, and the requests parsed before it are discarded. Blank
// lines are skipped, and a last line without a newline is still parsed.
base::Result<std::vector<LoggedRequest>> ParseRequestLog(std::string_view text) {
  std::vector<LoggedRequest> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto r = ParseLine(line);
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

std::string RegServerState::HostListFile(const std::string& host_id,
                                         const std::string& name) const {
  return fmt::format("{}/hosts/{}/{}.json", dir_, host_id, name);
}

base::Result<RegServerState> InitRegServer(const std::string& dir,
                                           const std::vector<std::string>& extra_args) {
  ProcessOptions launch;
  launch.argv = {RegServerBinary(), "init", dir};
  launch.argv.insert(launch.argv.end(), extra_args.begin(), extra_args.end());
  auto run = RunProcess(launch);
  if (!run.ok()) return run.error();
  // Also false when the run was killed at the default 30 s limit, so that ends here as well.
  if (!run->ExitedWith(0)) {
    return base::Error(fmt::format("trel-regserver init failed: {}", run->Describe()));
  }
  // The init report names the host ID on a line "host ID: <uuid>".
  std::istringstream lines(run->out);
  std::string line, host_id;
  while (std::getline(lines, line)) {
    constexpr std::string_view kPrefix = "host ID: ";
    // rfind with position 0 matches only at the start of the line. If several lines match, the
    // last one wins.
    if (line.rfind(kPrefix, 0) == 0) host_id = Trim(line.substr(kPrefix.size()));
  }
  if (host_id.empty()) {
    return base::Error(fmt::format("trel-regserver init named no host ID: {}", run->Describe()));
  }
  char buf[PATH_MAX];
  // Makes the directory absolute so that paths built from the state do not depend on the working
  // directory; if realpath fails, dir is kept as given.
  std::string abs = ::realpath(dir.c_str(), buf) ? std::string(buf) : dir;
  return RegServerState(abs, host_id);
}

base::Result<std::unique_ptr<RegServer>> RegServer::Start(
    const std::string& dir, const std::vector<std::string>& serve_args) {
  auto state = InitRegServer(dir);
  if (!state.ok()) return state.error();
  return Start(std::move(*state), serve_args);
}

base::Result<std::unique_ptr<RegServer>> RegServer::Start(
    RegServerState state, const std::vector<std::string>& serve_args) {
  // A port file left by an earlier run must go before the launch, or the poll below could take the
  // old port for the new one.
  const std::string port_file = state.dir() + "/port";
  ::unlink(port_file.c_str());
  ProcessOptions launch;
  launch.argv = {RegServerBinary(), "serve",       "--state",     state.dir(),
                 "--listen",        "127.0.0.1:0", "--port-file", port_file};
  launch.argv.insert(launch.argv.end(), serve_args.begin(), serve_args.end());
  auto process =
      BackgroundProcess::Start(launch, state.dir() + "/serve.out", state.dir() + "/serve.err");
  if (!process.ok()) return process.error();

  // Stays 0 until read_port parses a number into it, so 0 after the wait means that no port was
  // announced.
  int port = 0;
  auto read_port = [&] {
    auto text = base::ReadFile(port_file);
    if (!text.ok()) return false;
    std::string t = Trim(*text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    return ec == std::errc() && end == t.data() + t.size() && port > 0;
  };
  // A server that has ended also stops the wait, so a failed start is reported at once and not
  // after 30 s. In that case up is true, and the port test below catches it.
  const bool up =
      WaitFor([&] { return read_port() || !(*process)->Running(); }, std::chrono::seconds(30));
  if (!up || port <= 0) {
    // Stopping first collects the exit status and both output files for the message.
    ProcessResult r = (*process)->Stop(SIGTERM, std::chrono::seconds(2));
    return base::Error(fmt::format("trel-regserver did not come up: {}", r.Describe()));
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<RegServer>(new RegServer(std::move(state), std::move(*process), port));
}

std::string RegServer::Url() const { return fmt::format("https://127.0.0.1:{}", port_); }

base::Result<std::vector<LoggedRequest>> RegServer::Requests() const {
  auto text = base::ReadFile(state_.dir() + "/requests.log");
  if (!text.ok()) return text.error();
  return ParseRequestLog(*text);
}

base::Result<base::Json> RegServer::Inventory() const {
  auto text = base::ReadFile(state_.dir() + "/inventory.json");
  if (!text.ok()) {
    // Only a missing file counts as an empty inventory; other read errors reach the caller.
    if (text.error().sys_errno() == ENOENT) return base::Json::object();
    return text.error();
  }
  return base::ParseJson(*text);
}

// Uses the default grace of 10 s before the kill.
ProcessResult RegServer::Stop() { return process_->Stop(SIGTERM); }

// Stops at the first failure, so identity.json is not written unless defaults.json was. The paths
// in files go in unchanged and are not checked for existence.
base::Status WriteConfigHome(const std::string& home, const ConfigHome& files) {
  const std::string config = home + "/config";
  TREL_RETURN_IF_ERROR(base::MkdirAll(config, 0700));
  base::JsonWriter d;
  d.BeginObject();
  d.Key("ca-url");
  d.String(files.ca_url);
  d.Key("root");
  d.String(files.root);
  d.EndObject();
  TREL_RETURN_IF_ERROR(base::WriteFile(config + "/defaults.json", d.str(), 0644));
  base::JsonWriter i;
  i.BeginObject();
  i.Key("type");
  i.String(files.type);
  i.Key("crt");
  i.String(files.crt);
  i.Key("key");
  i.String(files.key);
  i.EndObject();
  return base::WriteFile(config + "/identity.json", i.str(), 0644);
}

}  // namespace trel::itest
