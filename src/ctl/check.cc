/*
 * Runs a fixed series of checks on a host's configuration and prints one line for each.
 * checkAction works through them in dependency order, and each block hands its result to later
 * ones through local variables such as server, id, chain, key_file_ok, pair_ok and host_id. A
 * value left unset makes the checks that need it print SKIP instead of failing for a second-hand
 * reason. CheckFile judges a file's owner, mode and readability before the loaders of the identity
 * library see it, and Report prints the lines and keeps the tally that decides the exit status.
 */
#include "ctl/check.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/uuid.h"
#include "cli/flag_kinds.h"
#include "ctl/commands.h"
#include "ctl/server_probe.h"
#include "confighome/confighome.h"
#include "identity/certificate_check.h"
#include "identity/client.h"
#include "identity/identity.h"
#include "identity/validity.h"
#include "crypto/pem/certificate.h"

namespace trel::ctl {

namespace {

// The lines printed and the tally behind the last one.
class Report {
 public:
  // Keeps a reference to the stream, so the stream must outlive the report.
  explicit Report(std::ostream& out) : out_(out) {}

  void Ok(const std::string& check, const std::string& found) {
    ++total_;
    out_ << fmt::format("OK    {}: {}\n", check, found);
  }
  // Raises both counts, because total_ covers passed, failed and skipped checks alike; passed ones
  // have no count of their own.
  void Fail(const std::string& check, const std::string& wrong, const std::string& fix) {
    ++total_;
    ++failed_;
    out_ << fmt::format("FAIL  {}: {}\n      fix: {}\n", check, wrong, fix);
  }
  // `needs` names the checks that must pass first, worded to follow "needs " in the printed line.
  void Skip(const std::string& check, const std::string& needs) {
    SkipBecause(check, "needs " + needs);
  }
  void SkipBecause(const std::string& check, const std::string& why) {
    ++total_;
    ++skipped_;
    out_ << fmt::format("SKIP  {}: {}\n", check, why);
  }
  // The closing line; true when no check failed (a skipped one is not a
  // failure: it waits for a failed one, or for --offline).
  bool Close() {
    // A skipped check alone rules out the "all passed" line but not success: ten passed and one
    // skipped print "0 failed, 1 skipped of 11" and return true.
    if (failed_ == 0 && skipped_ == 0) {
      out_ << fmt::format("all {} checks passed\n", total_);
    } else {
      out_ << fmt::format("{} failed, {} skipped of {}\n", failed_, skipped_, total_);
    }
    out_.flush();
    return failed_ == 0;
  }

 private:
  std::ostream& out_;
  int total_ = 0;
  int failed_ = 0;
  int skipped_ = 0;
};

// The default rule lets group and others read the file but not write it.
struct FileRule {
  bool secret = false;  // nobody but the owner may read it
};

// Who may touch `path`: what is wrong with its owner or mode and how to fix
// it, or nothing. The whole file is read into `*content` when it passes.
struct FileVerdict {
  std::string wrong;  // empty: fine
  std::string fix;
  // Stays empty when stat fails or the path is not a regular file, since there is then no mode
  // worth reporting.
  std::string found;  // "mode 0600, owner uid 0"
};

// The tests run from the most basic to the last, and the first that fails gives the verdict, so a
// file with several faults shows one per run. `*content` is left untouched unless every test
// passes.
FileVerdict CheckFile(const std::string& path, FileRule rule, uid_t euid, size_t limit,
                      std::string* content) {
  // stat follows symbolic links, so the owner and mode judged are those of the target, not of the
  // link.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the strings below may call functions that change errno.
    const int err = errno;
    return {base::Error::Path("stat", path, err).Text(),
            err == ENOENT ? "install the file there, or correct the path that names it"
                          : "make the file reachable by this user",
            ""};
  }
  if (!S_ISREG(st.st_mode)) {
    return {"not a regular file", "put the file itself at " + path, ""};
  }
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: st_mode 0100644
  // becomes 0644.
  const unsigned mode = st.st_mode & 07777;
  const std::string found = fmt::format("mode {:04o}, owner uid {}", mode, st.st_uid);
  if (st.st_uid != 0 && st.st_uid != euid) {
    return {fmt::format("owned by uid {}, neither root nor this user (uid {})", st.st_uid, euid),
            fmt::format("chown {} {}", euid, path), found};
  }
  // Tested before the general write rule, so a key with mode 0660 gets the stricter "chmod 600"
  // and not just "go-w". Mode 0640 fails (0640 & 077 is 040); 0600 and 0400 pass.
  if (rule.secret && (mode & 077) != 0) {
    return {fmt::format("mode {:04o} lets group or others at the private key", mode),
            "chmod 600 " + path, found};
  }
  // Mode 0664 fails (0664 & 022 is 020), while 0644 passes.
  if ((mode & 022) != 0) {
    return {fmt::format("mode {:04o} lets group or others write it", mode), "chmod go-w " + path,
            found};
  }
  // The mode tests do not prove that this user can read the file: one owned by root with mode 0600
  // passes them for an ordinary user and fails only here.
  base::Result<std::string> text = base::ReadFile(path, limit);
  if (!text.ok()) {
    return {text.error().Text(), "make the file readable by this user (root runs the daemon)",
            found};
  }
  *content = std::move(*text);
  return {"", "", found};
}

// equivalent() compares the files the two paths lead to, so a symbolic link to the other path
// counts as the same file. It needs existing files; when one is missing, the resolved paths are
// compared instead, because weakly_canonical accepts a path whose last parts do not exist. The
// error_code overloads keep a file system error from throwing.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

cli::FlagList CheckFlags() {
  return {std::make_shared<cli::BoolFlag>(cli::FlagInfo{
      .name = "offline", .usage = "Check the files only; do not ask the registration server."})};
}

// In every branch a check prints exactly one line, which is what makes the total 11 whatever
// fails. A new branch must keep to that, and a new check changes the total.
base::Status checkAction(cli::Context& ctx, const CheckRuntime& rt) {
  std::string wanted_host;
  if (ctx.GlobalIsSet(HostIDFlag()->name())) {
    // Parsed before anything is printed, so a malformed --host-id ends the command without a
    // partial report. The later comparison is between strings, so the option is first put into
    // Uuid's own text form.
    TREL_ASSIGN_OR_RETURN(const base::Uuid uuid,
                          base::Uuid::Parse(ctx.GlobalString(HostIDFlag()->name())));
    wanted_host = uuid.ToString();
  }
  // euid may be null, but now is called without a test, so a CheckRuntime must always carry a
  // clock.
  const uid_t euid = rt.euid ? rt.euid() : ::geteuid();
  const identity::CertTime now = identity::ToCertTime(rt.now());

  ctx.out() << "configuration home: " << confighome::Path() << "\n";
  Report report(ctx.out());

  // defaults.json: the server and the root file.
  const std::string defaults_path = rt.identity.defaults_file;
  std::string root_path;
  // Set only when LoadServerConfig succeeds; the chain check and the request to the server depend
  // on it.
  std::optional<identity::ServerConfig> server;
  std::string root_error;  // LoadServerConfig's, about the root file
  {
    std::string text;
    FileVerdict v = CheckFile(defaults_path, {}, euid, base::kConfigFileLimit, &text);
    // LoadServerConfig is given the paths and not the text read above. The "not read" error is a
    // filler that is never printed, because v.wrong is tested first.
    base::Result<identity::ServerConfig> config =
        v.wrong.empty() ? identity::LoadServerConfig(rt.identity) : base::Error("not read");
    std::string url_text;  // "ca-url" as written, for the line
    if (v.wrong.empty()) {
      // The root file's path, for its own checks; LoadServerConfig judges the
      // rest of the file.
      base::Result<base::Json> doc = base::ParseJson(text);
      if (doc.ok()) {
        static_cast<void>(base::DecodeString(*doc, "root", &root_path));
        static_cast<void>(base::DecodeString(*doc, "ca-url", &url_text));
      }
    }
    // rfind with position 0 tests only for a prefix. A LoadServerConfig error that begins with
    // "error loading " is taken to be about the root file: defaults.json then still passes, and
    // the error is kept in root_error for the root file's line. Any other error fails
    // defaults.json itself.
    if (!v.wrong.empty()) {
      report.Fail("defaults.json", defaults_path + ": " + v.wrong, v.fix);
    } else if (!config.ok() && config.error().Text().rfind("error loading ", 0) != 0) {
      report.Fail("defaults.json", config.error().Text(),
                  "set \"ca-url\" to the registration server's URL and \"root\" to the root "
                  "certificate file in " +
                      defaults_path);
    } else {
      // The mode and owner are the file's own; the root file has its line.
      report.Ok("defaults.json", fmt::format("{} ({}): server {}, root {}", defaults_path, v.found,
                                             config.ok() ? config->ca_url.ToString()
                                                         : base::EscapeControls(url_text),
                                             root_path));
      if (config.ok()) {
        server = std::move(*config);
      } else {
        root_error = config.error().Text();
      }
    }
  }

  // The root file: read by every client of the server.
  if (root_path.empty()) {
    report.Skip("root certificates", "defaults.json");
  } else {
    std::string text;
    FileVerdict v = CheckFile(root_path, {}, euid, base::kPemFileLimit, &text);
    const size_t count = v.wrong.empty() ? crypto::pem::CertificatesFromPem(text).size() : 0;
    if (!v.wrong.empty()) {
      report.Fail("root certificates", root_path + ": " + v.wrong, v.fix);
    } else if (count == 0) {
      report.Fail("root certificates", root_path + ": holds no PEM certificate",
                  "install the service's root certificate (PEM) at " + root_path);
    } else if (!server) {
      report.Fail("root certificates", root_error,
                  "install the service's root certificate (PEM) at " + root_path);
    } else {
      report.Ok("root certificates", fmt::format("{}: {} certificate{} ({})", root_path, count,
                                                 count == 1 ? "" : "s", v.found));
    }
  }

  // identity.json: which certificate and key.
  const std::string identity_path = rt.identity.identity_file;
  // Set only when the file passes CheckFile, loads, has type mTLS and names both files, so the
  // code below can use both paths without testing them again.
  std::optional<identity::Identity> id;
  {
    // Filled only because CheckFile reads what it judges; LoadIdentity is given the path instead.
    std::string text;
    FileVerdict v = CheckFile(identity_path, {}, euid, base::kConfigFileLimit, &text);
    if (!v.wrong.empty()) {
      report.Fail("identity.json", identity_path + ": " + v.wrong, v.fix);
    } else if (base::Result<identity::Identity> loaded = identity::LoadIdentity(identity_path);
               !loaded.ok()) {
      report.Fail(
          "identity.json", loaded.error().Text(),
          "write a JSON object with \"type\": \"mTLS\", \"crt\" and \"key\" to " + identity_path);
    } else if (loaded->Kind() != "mTLS" || loaded->certificate.empty() || loaded->key.empty()) {
      report.Fail("identity.json",
                  fmt::format("{}: type \"{}\", crt \"{}\", key \"{}\"", identity_path,
                              loaded->type, loaded->certificate, loaded->key),
                  "set \"type\" to \"mTLS\" and name the certificate in \"crt\" and the key in "
                  "\"key\"");
    } else {
      report.Ok("identity.json", fmt::format("{}: crt {}, key {} ({})", identity_path,
                                             loaded->certificate, loaded->key, v.found));
      id = std::move(*loaded);
    }
  }

  // The certificate and the key files.
  std::vector<crypto::pem::Certificate> chain;
  // A flag is enough for the key, since the text read for its check is dropped and LoadX509KeyPair
  // gets the path. The certificates are kept parsed in chain, where an empty vector means that the
  // certificate check did not pass.
  bool key_file_ok = false;
  if (!id) {
    report.Skip("certificate", "identity.json");
    report.Skip("private key", "identity.json");
  } else {
    std::string text;
    FileVerdict v = CheckFile(id->certificate, {}, euid, base::kPemFileLimit, &text);
    base::Result<std::vector<crypto::pem::Certificate>> bundle =
        v.wrong.empty() ? crypto::pem::ParseCertificateBundle(text, id->certificate,
                                                              crypto::pem::PemDetection::kContains)
                        : base::Error("not read");
    if (!v.wrong.empty()) {
      report.Fail("certificate", id->certificate + ": " + v.wrong, v.fix);
    } else if (!bundle.ok()) {
      report.Fail(
          "certificate", bundle.error().Text(),
          "install the host's certificate (PEM, intermediates after it) at " + id->certificate);
    } else {
      report.Ok("certificate",
                fmt::format("{}: {} certificate{} ({})", id->certificate, bundle->size(),
                            bundle->size() == 1 ? "" : "s", v.found));
      // The order of the file is kept as parsed, and chain.front() is taken below as the host's
      // own certificate, which is why the fix above asks for intermediates after it.
      chain = std::move(*bundle);
    }

    std::string key_text;
    // Judged even when the certificate failed, so that both files get their verdict in one run.
    FileVerdict k = CheckFile(id->key, {.secret = true}, euid, base::kPemFileLimit, &key_text);
    if (!k.wrong.empty()) {
      report.Fail("private key", id->key + ": " + k.wrong, k.fix);
    } else {
      report.Ok("private key", fmt::format("{} ({})", id->key, k.found));
      key_file_ok = true;
    }
  }

  // The key pair, loaded as the TLS client loads it.
  bool pair_ok = false;
  // Past this test id is set, because chain and key_file_ok are filled only in the branch that has
  // it.
  if (chain.empty() || !key_file_ok) {
    report.Skip("key pair", "the certificate and the private key");
  } else if (base::Result<identity::TlsCertificate> pair =
                 identity::LoadX509KeyPair(id->certificate, id->key);
             !pair.ok()) {
    report.Fail("key pair", id->key + ": " + pair.error().Text(),
                "install the key the certificate was issued for at " + id->key +
                    ", or the certificate issued for this key at " + id->certificate);
  } else {
    report.Ok("key pair", fmt::format("{} is the private key of {}", id->key, id->certificate));
    pair_ok = true;
  }

  // The host ID the commands and the daemon take from the certificate.
  std::string host_id;
  // A host ID can fail in three ways, tested in this order: a first URI name that does not parse,
  // no URI name at all (success with an empty string), and a valid ID that differs from --host-id.
  if (chain.empty()) {
    report.Skip("host ID", "the certificate");
  } else if (base::Result<std::string> host = identity::HostIdOf(chain.front()); !host.ok()) {
    report.Fail("host ID",
                id->certificate +
                    ": the certificate's first URI name is not a host ID: " + host.error().Text(),
                "get a certificate whose first URI name is urn:uuid:<host ID>");
  } else if (host->empty()) {
    report.Fail("host ID", id->certificate + ": the certificate has no URI name",
                "get a certificate whose first URI name is urn:uuid:<host ID>");
  } else if (!wanted_host.empty() && *host != wanted_host) {
    report.Fail("host ID",
                fmt::format("{}: the certificate names {}, not {} of --host-id", id->certificate,
                            *host, wanted_host),
                "give the host ID the certificate names, or install this host's certificate");
  } else {
    report.Ok("host ID", fmt::format("{} (from the URI name of {})", *host, id->certificate));
    // Set only here, so the server is never asked under an ID that failed this check or
    // contradicts --host-id.
    host_id = *host;
  }

  // Validity and chain: identity::CheckCertificate, made again past each
  // failure it can see beyond, so that one fault does not hide the next.
  if (chain.empty()) {
    report.Skip("validity", "the certificate");
    report.Skip("chain", "the certificate and defaults.json");
  } else {
    // These pointers and `leaf` refer to elements of chain, which must not be changed or moved
    // while they are in use.
    std::vector<const crypto::pem::Certificate*> certs;
    for (const crypto::pem::Certificate& c : chain) certs.push_back(&c);
    const crypto::pem::Certificate& leaf = chain.front();
    base::Result<std::string> host = identity::HostIdOf(leaf);
    // The key and host ID expected are the leaf's own, so a mismatch already reported above is not
    // reported again as a validity or chain fault. X509_get0_pubkey returns a borrowed pointer
    // that the certificate still owns, and roots is borrowed from server.
    identity::CertificateExpectations expect{
        // The key pair and the host ID have their own lines above.
        .key = X509_get0_pubkey(leaf.get()),
        .host_id = host.ok() ? *host : "",
        .roots = server ? server->roots.get() : nullptr,
        .now = now,
    };
    // `chained` holds a failure of the chain and `dates` any other failure, so `dates` can also
    // carry an unreadable host ID. The code below therefore looks at dates->failed before it
    // blames the dates.
    std::optional<identity::CertificateVerdict> dates, chained;
    base::Result<identity::Validity> validity = identity::CertificateValidity(leaf);
    for (int round = 0; round < 3; ++round) {
      identity::CertificateVerdict v = identity::CheckCertificate(certs, expect);
      if (v.failed == identity::CertificateCheck::kNotYetValid ||
          v.failed == identity::CertificateCheck::kExpired) {
        // The verifier judges the chain at one moment, when the root may
        // not have been valid: the chain waits for a valid certificate.
        dates = v;
        break;
      }
      if (v.failed == identity::CertificateCheck::kChain) {
        chained = v;
      } else if (!v.ok()) {
        dates = v;  // dates unreadable, or a host ID unreadable
      }
      break;
    }
    // Without readable dates neither a validity nor a chain verdict can be given, so this branch
    // prints the lines of both checks.
    if (!validity.ok()) {
      report.Fail("validity",
                  id->certificate + ": its validity cannot be read: " + validity.error().Text(),
                  "install a well-formed certificate");
      report.Skip("chain", "readable dates");
    } else {
      if (dates && dates->failed == identity::CertificateCheck::kExpired) {
        // substr(3) drops the first three characters of the reason, as the sentence brings its own
        // subject. It throws on a string shorter than three, so the reasons must keep their form.
        report.Fail("validity", id->certificate + ": the certificate " + dates->reason.substr(3),
                    "an expired certificate cannot be renewed: enrol the host again for a new "
                    "one");
      } else if (dates && dates->failed == identity::CertificateCheck::kNotYetValid) {
        report.Fail("validity", id->certificate + ": the certificate " + dates->reason.substr(3),
                    "check the clock of this host (timedatectl)");
      } else {
        // Also reached when only the chain or the host ID failed, since this line speaks for the
        // dates alone. RenewalTime gets an empty host ID when the certificate's cannot be read.
        report.Ok("validity", fmt::format("{}: valid until {}, renewal due at {}", id->certificate,
                                          identity::FormatRfc3339(validity->not_after),
                                          identity::FormatRfc3339(identity::RenewalTime(
                                              *validity, host.ok() ? *host : std::string()))));
      }
      // Tested before `chained`: without a server configuration the check ran with null roots, and
      // its chain verdict would say nothing about the certificate.
      if (!server) {
        report.Skip("chain", "defaults.json and its root certificates");
      } else if (chained) {
        report.Fail("chain", id->certificate + ": the certificate " + chained->reason.substr(3),
                    "install the root of the CA that issued the certificate at " + root_path +
                        ", and any intermediates after the certificate in " + id->certificate);
      } else if (dates) {
        // A failure on the dates or the host ID means the chain got no verdict of its own, so it
        // is skipped and not passed.
        report.Skip("chain", dates->failed == identity::CertificateCheck::kHostId
                                 ? "a readable host ID"
                                 : "a certificate valid now");
      } else {
        report.Ok("chain", id->certificate + " chains to the root of " + root_path);
      }
    }
  }

  // The renewal path: the daemon and `renew` replace this one file only.
  const std::string renewed = rt.identity.RenewedCertificate();
  // Needs only the path in identity.json, so it is judged even when the certificate itself is
  // missing or broken.
  if (!id) {
    report.Skip("renewal path", "identity.json");
  } else if (!SameFile(id->certificate, renewed)) {
    report.Fail(
        "renewal path",
        fmt::format("crt is {}, not {}, the file a renewal replaces", id->certificate, renewed),
        fmt::format("move the certificate to {} (mode 0600) and set \"crt\" to it in {}", renewed,
                    identity_path));
  } else {
    report.Ok("renewal path", "crt is " + renewed + ", the file a renewal replaces");
  }

  // The server, asked once with the host's identity.
  if (ctx.Bool("offline")) {
    // Tested first, so with --offline the line gives that as the reason even when an earlier check
    // failed too.
    report.SkipBecause("server", "not asked (--offline)");
  } else if (!server || !pair_ok || host_id.empty()) {
    // A failed validity, chain or renewal path does not stop the request; only what is needed to
    // make it does.
    report.Skip("server", "defaults.json, the key pair and the host ID");
  } else if (base::Result<std::unique_ptr<http::Client>> client = identity::LoadClient(rt.identity);
             !client.ok()) {
    report.Fail("server", client.error().Text(),
                "correct the file the error names (the lines above judge each one)");
  } else {
    const ProbeVerdict v =
        ProbeServer(**client, host_id, {.defaults = defaults_path, .certificate = id->certificate});
    if (v.ok) {
      report.Ok("server", v.found);
    } else {
      report.Fail("server", v.wrong, v.fix);
    }
  }

  // Close prints the tally, so it must follow the last check. Failed checks reach the caller
  // through the exit status, while the returned Status stays Ok.
  ctx.SetExitStatus(report.Close() ? 0 : 1);
  return base::Status::Ok();
}

}  // namespace trel::ctl
