#include "regserver/serve.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "regserver/init.h"
#include "regserver/inventory.h"
#include "regserver/layout.h"
#include "regserver/renew.h"
#include "regserver/request_log.h"
#include "regserver/request_stats.h"

namespace trel::regserver {

namespace {

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Status CheckInitialised(const StateLayout& layout, const std::string& state_dir) {
  for (const std::string& f : {layout.ServerCert(), layout.ServerKey(), layout.CaCert()}) {
    auto st = base::Stat(f);
    if (!st.ok()) {
      return base::Error::Wrap(
          fmt::format("state directory {} is not initialised (run trel-regserver init)", state_dir),
          st.error());
    }
  }
  return base::Status::Ok();
}

// SIGINT, SIGTERM and SIGUSR1 blocked in the calling thread from Block() until
// destruction. Blocked before any server thread exists, so every server thread
// inherits the mask and the signals reach only WaitForStop's sigwait. SIGUSR1
// is the server thread's own note that it ended.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  base::Status Block() {
    if (int err = pthread_sigmask(SIG_BLOCK, &set_, &old_mask_); err != 0) {
      return base::Error::Syscall("pthread_sigmask", err);
    }
    blocked_ = true;
    return base::Status::Ok();
  }

  const sigset_t& set() const { return set_; }

 private:
  sigset_t set_;
  sigset_t old_mask_;
  bool blocked_ = false;
};

base::Status ConfigureTls(httplib::SSLServer& server, const StateLayout& layout) {
  if (!server.is_valid()) {
    return base::Error(fmt::format("error loading {}, {} or {}", layout.ServerCert(),
                                   layout.ServerKey(), layout.CaCert()));
  }
  SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
  // The library's default adds SO_REUSEPORT, which would let a second server
  // share the port and silently take part of the requests.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  return base::Status::Ok();
}

// The port really bound: the requested one, or the one the system chose for 0.
base::Result<int> Bind(httplib::SSLServer& server, const ListenAddress& listen) {
  int port = listen.port;
  if (port == 0) {
    port = server.bind_to_any_port(listen.host);
  } else if (!server.bind_to_port(listen.host, port)) {
    port = -1;
  }
  if (port < 0) {
    return base::Error(fmt::format("error listening on {}", HostPort(listen.host, listen.port)));
  }
  return port;
}

// Points the configuration home at the bound port, writes the port file and
// says "listening on", in that order: whoever waits for the last two finds
// the first done.
base::Status Announce(const StateLayout& layout, const ServeOptions& options, int port) {
  if (base::Stat(layout.HomeDefaults()).ok()) {
    const std::string url_host = options.listen.host == "0.0.0.0" ? "127.0.0.1"
                                 : options.listen.host == "::"    ? "::1"
                                                                  : options.listen.host;
    auto st = SetCaUrl(layout.HomeDefaults(), "https://" + HostPort(url_host, port));
    if (!st.ok()) return base::Error::Wrap("error updating configuration home", st.error());
  }
  if (!options.port_file.empty()) {
    auto st = base::WriteFileAtomic(options.port_file, fmt::format("{}\n", port), 0644);
    if (!st.ok()) return st;
  }
  std::printf("listening on %s\n", HostPort(options.listen.host, port).c_str());
  std::fflush(stdout);
  return base::Status::Ok();
}

// Runs the server on a thread of its own until SIGINT or SIGTERM arrives or
// the server ends by itself; true in the latter case.
bool RunUntilStopped(httplib::SSLServer& server, const StopSignals& signals) {
  std::atomic<bool> ended{false};
  std::thread runner([&server, &ended] {
    server.listen_after_bind();
    ended = true;
    ::kill(::getpid(), SIGUSR1);
  });

  int sig = 0;
  while (sigwait(&signals.set(), &sig) == 0 && sig == SIGUSR1 && !ended) {
  }
  // stop() is a no-op until the listening loop has begun; repeat until the
  // runner is really done.
  while (!ended) {
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  // Take the runner's note if it is still pending, so it does not end the
  // process once the old mask is back.
  sigset_t note;
  sigemptyset(&note);
  sigaddset(&note, SIGUSR1);
  const struct timespec no_wait {};
  while (sigtimedwait(&note, nullptr, &no_wait) > 0) {
  }
  return sig == SIGUSR1;
}

}  // namespace

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(fmt::format("invalid listen address {}: missing port", base::Quote(text)));
  }
  ListenAddress out;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return base::Error(fmt::format("invalid listen address {}: missing host", base::Quote(text)));
  }
  out.host = std::string(host);
  std::string_view port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return base::Error(fmt::format("invalid listen address {}: bad port", base::Quote(text)));
  }
  return out;
}

base::Status Serve(const ServeOptions& options) {
  const StateLayout layout(options.state_dir);
  TREL_RETURN_IF_ERROR(CheckInitialised(layout, options.state_dir));
  auto authority = LoadAuthority(layout.CaCert(), layout.CaKey());
  if (!authority.ok()) return base::Error::Wrap("error loading the CA", authority.error());
  auto inventory = Inventory::Open(layout.Inventory());
  if (!inventory.ok()) return inventory.error();
  auto log = RequestLog::Open(layout.RequestLog());
  if (!log.ok()) return log.error();
  std::unique_ptr<RequestStats> stats;
  if (!options.stats_file.empty()) {
    auto opened = RequestStats::Open(options.stats_file);
    if (!opened.ok()) return opened.error();
    stats = std::move(*opened);
  }

  StopSignals signals;
  TREL_RETURN_IF_ERROR(signals.Block());

  httplib::SSLServer server(layout.ServerCert().c_str(), layout.ServerKey().c_str(),
                            layout.CaCert().c_str());
  TREL_RETURN_IF_ERROR(ConfigureTls(server, layout));
  if (options.threads > 0) {
    const size_t threads = static_cast<size_t>(options.threads);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  InstallRoutes(server, **inventory, layout, options.routes, log->get(), stats.get());
  InstallRenewRoute(server, *authority, options.renew_answer);

  TREL_ASSIGN_OR_RETURN(const int port, Bind(server, options.listen));
  TREL_RETURN_IF_ERROR(Announce(layout, options, port));
  const bool unexpected = RunUntilStopped(server, signals);
  if (!options.port_file.empty()) ::unlink(options.port_file.c_str());
  if (unexpected) {
    return base::Error(
        fmt::format("server on {} stopped unexpectedly", HostPort(options.listen.host, port)));
  }
  std::printf("shutting down\n");
  std::fflush(stdout);
  return base::Status::Ok();
}

}  // namespace trel::regserver
