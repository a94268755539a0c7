/*
 * Maps HTTP requests onto the inventory and the per-host list files. Regular expressions built at
 * start-up pick the handler, whose helpers check the ID and query and write the 400 answer
 * themselves, so a handler just returns when one fails. Changes go through the inventory, while
 * lists are read from disk at each GET. Hooks before and after routing add forced answers, delay
 * and logging around the handlers.
 */
#include "regserver/routes.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/api_paths.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/uuid.h"
#include "regserver/pki.h"

namespace trel::regserver {

namespace {

// `text` as a regular expression matching itself.
std::string RegexQuote(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Unescaped, the dot in "1.0" would match any character; it becomes "1\.0".
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Strings at namespace scope in one file are initialised from top to bottom, so this one has to
// stay above the patterns that use it.
const std::string kPrefixPattern = RegexQuote(base::api::kPrefix);
// Group 1 is the host ID that HostId reads. It cannot contain a slash, so this pattern does not
// match the longer paths of the lists.
const std::string kHostPattern =
    fmt::format("{}/{}/([^/]+)", kPrefixPattern, RegexQuote(base::api::kHosts));
// Group 2 is the list name, from which GetHostData makes the file name; the alternation limits it
// to the two lists.
const std::string kHostDataPattern = fmt::format(
    "{}/({}|{})", kHostPattern, RegexQuote(base::api::kUsers), RegexQuote(base::api::kSudoers));
// The prefix is optional, so one pattern serves both forms of the path, and its group is
// non-capturing.
const std::string kSessionsPattern =
    fmt::format("(?:{})?/{}", kPrefixPattern, RegexQuote(base::api::kSessions));
const std::string kSubstitutePattern =
    fmt::format("{}/{}/{}", kPrefixPattern, RegexQuote(base::api::kSessions),
                RegexQuote(base::api::kSubstitute));

void Answer(httplib::Response& res, int status, const std::string& text = "") {
  res.status = status;
  if (!text.empty()) res.set_content(text, "text/plain");
}

// The canonical host ID of the path, or a 400 answer.
bool HostId(const httplib::Request& req, httplib::Response& res, std::string* id) {
  auto uuid = base::Uuid::Parse(req.matches[1].str());
  if (!uuid.ok()) {
    Answer(res, 400, "invalid host ID: " + uuid.error().Text());
    return false;
  }
  *id = uuid->ToString();
  return true;
}

// The single value of a query key; false (and a 400 answer) when it is
// repeated, or absent while required.
bool Param(const httplib::Request& req, httplib::Response& res, const char* key, bool required,
           std::string* out) {
  // An optional key that is absent leaves `out` as it was, so the caller's initial value acts as
  // the default.
  const size_t n = req.get_param_value_count(key);
  if (n > 1) {
    Answer(res, 400, fmt::format("repeated query parameter {}", base::Quote(key)));
    return false;
  }
  if (n == 0) {
    if (!required) return true;
    Answer(res, 400, fmt::format("missing query parameter {}", base::Quote(key)));
    return false;
  }
  *out = req.get_param_value(key);
  return true;
}

// "a=1,b=2" gives two tags and "a=1," gives "a=1" and an empty one. Empty text returns early, as
// the loop would turn it into one empty tag.
std::vector<std::string> SplitTags(const std::string& text) {
  std::vector<std::string> tags;
  if (text.empty()) return tags;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the count is npos minus `start`, which substr cuts down to the rest
    // of the text.
    tags.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return tags;
}

void PutHost(Inventory& inventory, const httplib::Request& req, httplib::Response& res) {
  std::string id;
  if (!HostId(req, res, &id)) return;
  HostRecord rec;
  std::string is_bastion, tags;
  // The chain stops at the first key that fails, so the 400 already in `res` names that key and is
  // not overwritten.
  if (!Param(req, res, "hostname", true, &rec.hostname) ||
      !Param(req, res, "bastion", false, &rec.bastion) ||
      !Param(req, res, "is-bastion", false, &is_bastion) ||
      !Param(req, res, "tags", false, &tags)) {
    return;
  }
  if (rec.hostname.empty()) return Answer(res, 400, "empty hostname");
  // An absent or empty value counts like "false"; other spellings such as "1" or "True" are
  // refused.
  if (is_bastion == "true") {
    rec.is_bastion = true;
  } else if (!is_bastion.empty() && is_bastion != "false") {
    return Answer(res, 400, fmt::format("invalid is-bastion value {}", base::Quote(is_bastion)));
  }
  rec.tags = SplitTags(tags);
  auto st = inventory.PutHost(id, std::move(rec));
  if (!st.ok()) return Answer(res, 500, st.error().Text());
  Answer(res, 204);
}

void DeleteHost(Inventory& inventory, const httplib::Request& req, httplib::Response& res) {
  std::string id;
  if (!HostId(req, res, &id)) return;
  // The result has two layers: an error means the inventory failed (500), while a false value
  // means there was no such host (404).
  auto removed = inventory.DeleteHost(id);
  if (!removed.ok()) return Answer(res, 500, removed.error().Text());
  if (!*removed) return Answer(res, 404, "host not registered");
  Answer(res, 204);
}

void Session(Inventory& inventory, bool substitute, const httplib::Request& req,
             httplib::Response& res) {
  // InstallRoutes registers this handler for PUT and DELETE alone, so whatever is not a PUT closes
  // a session.
  const bool open = req.method == "PUT";
  SessionRecord rec;
  rec.substitute = substitute;
  // `substitute` doubles as the required flag of remote_user: a plain session may leave it out, a
  // substitute one may not.
  if (!Param(req, res, "host", true, &rec.host) || !Param(req, res, "user", true, &rec.user) ||
      !Param(req, res, "timestamp", true, &rec.timestamp) ||
      !Param(req, res, "boot_id", true, &rec.boot_id) ||
      !Param(req, res, "session_id", true, &rec.session_id) ||
      !Param(req, res, "tty", false, &rec.tty) ||
      !Param(req, res, "remote_host", false, &rec.remote_host) ||
      !Param(req, res, "remote_user", substitute, &rec.remote_user)) {
    return;
  }
  // The keys can be present yet empty, which Param accepts, so emptiness is checked separately
  // here.
  if (open && rec.host.empty()) return Answer(res, 400, "empty host");
  if (rec.user.empty()) return Answer(res, 400, "empty user");
  if (substitute && rec.remote_user.empty()) return Answer(res, 400, "empty remote_user");
  if (open) {
    auto st = inventory.OpenSession(std::move(rec));
    if (!st.ok()) return Answer(res, 500, st.error().Text());
    return Answer(res, 204);
  }
  auto closed = inventory.CloseSession(rec);
  if (!closed.ok()) return Answer(res, 500, closed.error().Text());
  if (!*closed) return Answer(res, 404, "session not open");
  Answer(res, 204);
}

}  // namespace

// 16 digest bytes become 32 hex digits, 34 characters with the quotes. GetHostData takes the empty
// result as "send no tag" and answers with the full list.
std::string BodyEtag(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16 && i < size; ++i) tag += fmt::format("{:02x}", digest[i]);
  return tag + "\"";
}

// With the value W/"a", "b" and the tag "b", the first piece is reduced to "a" and differs; the
// second loses its leading space and matches, so the result is false and the caller sends 304.
bool NoneMatch(std::string_view if_none_match, std::string_view etag) {
  // A list of entity tags, compared weakly: W/"x" matches "x".
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  size_t at = 0;
  // The last piece sets `comma` to the size, so `at` ends one past it and the loop stops. Equality
  // still has to enter, for the empty piece after a trailing comma.
  while (at <= if_none_match.size()) {
    size_t comma = if_none_match.find(',', at);
    if (comma == std::string_view::npos) comma = if_none_match.size();
    std::string_view tag = if_none_match.substr(at, comma - at);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // Empty pieces are skipped, so an empty header value or a doubled comma matches nothing.
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return false;
    at = comma + 1;
  }
  return true;
}

namespace {

void GetHostData(const StateLayout& layout, bool etags, const httplib::Request& req,
                 httplib::Response& res) {
  std::string id;
  if (!HostId(req, res, &id)) return;
  // Built from the reformatted UUID and the name matched by the pattern, not from the raw path, so
  // different spellings of one ID reach the same file.
  const std::string path = layout.HostFile(id, req.matches[2].str() + ".json");
  auto body = base::ReadFile(path);
  if (!body.ok()) {
    if (body.error().sys_errno() == ENOENT) return Answer(res, 404, "no such list");
    return Answer(res, 500, body.error().Text());
  }
  const std::string etag = etags ? BodyEtag(*body) : "";
  // Set before the 304 is decided, so that answer carries the tag as well.
  if (!etag.empty()) res.set_header("ETag", etag);
  if (!etag.empty() && req.has_header("If-None-Match") &&
      !NoneMatch(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(*body, "application/json");
}

// HTTP/1.1 gives a request without Content-Length or Transfer-Encoding an
// empty body, while the server library would wait for the peer to close.
// The changing routes therefore take the body themselves, reading (and
// dropping) it only when the request declares one.
template <typename Handler>
httplib::Server::HandlerWithContentReader WithoutBody(Handler handler) {
  // The handler is copied into the closure, since the server calls it long after the installing
  // function has returned.
  return [handler](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      if (!reader([](const char*, size_t) { return true; })) {
        return Answer(res, 400, "error reading request body");
      }
    }
    handler(req, res);
  };
}

// get0 lends the certificate without adding a reference, so there is nothing to release here.
std::string ClientSubject(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  return SubjectText(SSL_get0_peer_certificate(req.ssl));
}

}  // namespace

// "503" gives status 503 with an empty prefix; "503:/1.0" adds the prefix "/1.0". The split is at
// the first colon, so a prefix may itself contain colons.
base::Result<ForcedStatus> ParseForcedStatus(std::string_view text) {
  ForcedStatus out;
  const size_t colon = text.find(':');
  std::string_view code = text.substr(0, colon);
  if (colon != std::string_view::npos) out.path_prefix = std::string(text.substr(colon + 1));
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), out.status);
  // The number has to use up the whole code: "50x" parses as 50 but stops before the x and is
  // refused, as is an empty code.
  if (ec != std::errc() || end != code.data() + code.size() || out.status < 100 ||
      out.status > 599) {
    return base::Error(fmt::format("invalid status {}", base::Quote(code)));
  }
  return out;
}

void InstallRoutes(httplib::Server& server, Inventory& inventory, const StateLayout& layout,
                   const RouteOptions& options, RequestLog* log, RequestStats* stats) {
  // Runs before a route is chosen, so delay and forced answers also cover unknown paths and routes
  // installed elsewhere on this server. The options are captured by copy and need not outlive this
  // call.
  server.set_pre_routing_handler([options](const httplib::Request& req, httplib::Response& res) {
    if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
    for (const auto& f : options.forced) {
      // A path shorter than the prefix compares unequal, and an empty prefix compares equal to
      // every path.
      if (req.path.compare(0, f.path_prefix.size(), f.path_prefix) == 0) {
        Answer(
            res, f.status,
            options.forced_body ? *options.forced_body : fmt::format("forced status {}", f.status));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Put(kHostPattern,
             WithoutBody([&inventory](const httplib::Request& req, httplib::Response& res) {
               PutHost(inventory, req, res);
             }));
  server.Delete(kHostPattern,
                WithoutBody([&inventory](const httplib::Request& req, httplib::Response& res) {
                  DeleteHost(inventory, req, res);
                }));
  server.Get(kHostDataPattern,
             [&layout, etags = options.etags](const httplib::Request& req, httplib::Response& res) {
               GetHostData(layout, etags, req, res);
             });
  // Two patterns times two methods make four routes. `substitute` is captured by value because the
  // loop variable is gone when requests arrive.
  for (bool substitute : {false, true}) {
    const std::string& pattern = substitute ? kSubstitutePattern : kSessionsPattern;
    auto handler = [&inventory, substitute](const httplib::Request& req, httplib::Response& res) {
      Session(inventory, substitute, req, res);
    };
    server.Put(pattern, WithoutBody(handler));
    server.Delete(pattern, WithoutBody(handler));
  }

  // Logged once the answer is settled but before it is sent, so a client
  // that has its answer finds the request in the log.
  if (log != nullptr || stats != nullptr) {
    server.set_post_routing_handler(
        [log, stats](const httplib::Request& req, httplib::Response& res) {
          // The request log gets the target with its query, the measurement log the bare path.
          // Either pointer may be null, so each is tested.
          if (log != nullptr) log->Write(req.method, req.target, res.status, ClientSubject(req));
          if (stats != nullptr) stats->Write(req.method, req.path, res.status, res.body.size());
        });
  }
}

}  // namespace trel::regserver
