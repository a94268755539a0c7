/*
 * A single-threaded HTTP server built on epoll and non-blocking sockets. Listen binds the first
 * address that works; Serve runs a Loop until Stop wakes it through an eventfd. A connection goes
 * from reading a head to writing the answer, then back to reading or, if it is to close, on to
 * lingering, with one deadline that Sweep enforces. The step functions return false when the
 * connection has to be closed, and their callers then erase it from the map. The handler runs on
 * the loop's thread, so nothing else progresses while it works.
 */
#include "usage/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace trel::usage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// How often deadlines are checked, and so how late a connection may close.
constexpr std::chrono::milliseconds kSweepInterval{250};
// After an answer that closes its connection: how long, and how much, the
// server goes on reading before it closes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 256 * 1024;
// Descriptors kept for everything but connections.
constexpr size_t kDescriptorReserve = 32;
constexpr size_t kMaxConnections = 4096;
constexpr int kEventsPerWait = 64;
constexpr int kAcceptsPerWake = 256;

// A status without a case is still sent, with the reason "Unknown", so a handler that returns a
// new status needs a case here.
std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

HttpAnswer ErrorAnswer(int status) {
  return {status, "text/plain; charset=utf-8", fmt::format("{} {}\n", status, Reason(status))};
}

// Content-Length states the body's size even when the body is left out, as HTTP permits for the
// answer to HEAD. `close` must match what the caller then does with the connection, because the
// client relies on the header to know whether it can send another request.
std::string Response(const HttpAnswer& answer, bool with_body, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, Reason(answer.status));
  if (!answer.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", answer.content_type);
  out += fmt::format("Content-Length: {}\r\n", answer.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (with_body) out += answer.body;
  return out;
}

// A wanted number above 0 is taken as it is. Otherwise a soft limit of 1024 descriptors gives 1024
// - 32 = 992 connections, while a small one of 40 is halved to 20. The two formulas meet at 64,
// where half is 32, and the result is at least 1.
size_t MaxConnections(size_t wanted) {
  if (wanted > 0) return wanted;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const size_t soft = files.rlim_cur;
  return std::min(kMaxConnections, soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve
                                                                 : std::max<size_t>(1, soft / 2));
}

}  // namespace

// The state of one Serve call. It refers to the server and the handler without owning them, so
// both must outlive it; destroying it closes the connections still open.
class HttpServer::Loop {
 public:
  Loop(const HttpServer& server, const HttpHandler& handler, base::UniqueFd epoll)
      : server_(server),
        options_(server.options_),
        handler_(handler),
        epoll_(std::move(epoll)),
        max_connections_(MaxConnections(server.options_.max_connections)) {}

  base::Status Run() {
    TREL_RETURN_IF_ERROR(Watch(server_.listener_.get(), EPOLLIN, EPOLL_CTL_ADD));
    TREL_RETURN_IF_ERROR(Watch(server_.wake_.get(), EPOLLIN, EPOLL_CTL_ADD));
    Clock::time_point next_sweep = Clock::now() + kSweepInterval;
    epoll_event events[kEventsPerWait];
    while (!stopping_) {
      // With no connections and accepting not paused there is no deadline to watch, so the loop
      // sleeps until a client or Stop() wakes it.
      int timeout = -1;
      if (!ready_.empty()) {
        // These requests are already in memory, where epoll cannot report them, so the wait must
        // not block.
        timeout = 0;
      } else if (!connections_.empty() || accept_paused_) {
        // Rounded up, because a remainder of 0.4 ms cut to 0 would make the loop spin until the
        // sweep is due. The result can be negative after a long wait, hence the lower bound of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::Syscall("epoll_wait", errno);
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == server_.listener_.get()) {
          TREL_RETURN_IF_ERROR(AcceptSome());
        } else if (fd == server_.wake_.get()) {
          // Not yet set: Stop() is between its write and its store; the
          // counter stays unread, so the next wait returns at once.
          stopping_ = server_.stop_requested_.load(std::memory_order_acquire);
        } else {
          OnEvent(fd);
        }
      }
      AnswerReady();
      if (const Clock::time_point now = Clock::now(); now >= next_sweep) {
        Sweep(now);
        next_sweep = now + kSweepInterval;
      }
    }
    return base::Status::Ok();
  }

 private:
  enum class Phase {
    kReading,    // waiting for (the rest of) a request head
    kWriting,    // sending an answer
    kLingering,  // answered and closing: reading what the client still sends
  };

  // Lives in connections_ under its descriptor number. Erasing the entry is how a connection is
  // closed: the descriptor goes with it, and closing that also ends its epoll registration.
  struct Connection {
    base::UniqueFd fd;
    Phase phase = Phase::kReading;
    std::string in;  // received and not yet used: a head, or the start of one
    HeadScanner scanner;
    std::string out;
    // How many bytes at the front of `out` have been sent, so that a later Write resumes there.
    size_t written = 0;
    bool close_after = false;
    size_t lingered = 0;
    // The time from which Sweep closes the connection, whatever its phase. CloseFirstToExpire also
    // picks its victim by it.
    Clock::time_point deadline;
  };

  // Registrations are level-triggered, as EPOLLET is not set: whatever one turn leaves unread or
  // unaccepted is reported again by the next wait. The code relies on this wherever it handles
  // only a part at a time.
  base::Status Watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), op, fd, &ev) != 0)
      return base::Error::Syscall("epoll_ctl", errno);
    return base::Status::Ok();
  }

  base::Status AcceptSome() {
    // The bound keeps a rush of new clients from holding up the existing connections. Those left
    // in the queue keep the listener readable for the next turn.
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      const int fd =
          ::accept4(server_.listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        switch (errno) {
          case EAGAIN:
#if EWOULDBLOCK != EAGAIN
          case EWOULDBLOCK:
#endif
            return base::Status::Ok();
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM:
            // Room comes from the connection closest to its end; with none to
            // close, accepting waits for the next sweep.
            if (!CloseFirstToExpire()) PauseAccepting();
            // Where a connection was closed, the listener is still readable, so the next wait
            // returns at once and accepting is tried again with the freed descriptor.
            return base::Status::Ok();
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
          case ENETDOWN:
          case ENETUNREACH:
          case EHOSTDOWN:
          case EHOSTUNREACH:
          case ENONET:
          case ENOPROTOOPT:
          case EOPNOTSUPP: continue;  // the failure of that one connection
          default: return base::Error::Syscall("accept4", errno);
        }
      }
      base::UniqueFd owned(fd);
      // At the limit a newcomer is not refused but displaces the connection with the nearest
      // deadline. Closing that one before the insertion keeps the map within max_connections_.
      if (connections_.size() >= max_connections_) CloseFirstToExpire();
      if (!Watch(fd, EPOLLIN, EPOLL_CTL_ADD).ok()) continue;  // closes it
      Connection& c = connections_[fd];                       // new: a closed one left the map
      c.fd = std::move(owned);
      c.scanner = HeadScanner(options_.head_limits);
      // The idle time applies until the first byte arrives; Read then switches to the time allowed
      // for a head.
      c.deadline = Clock::now() + options_.idle_timeout;
    }
    return base::Status::Ok();
  }

  void PauseAccepting() {
    // The listener stays registered but asks for no events. Otherwise it would remain readable and
    // wake the loop over and over while accept4 keeps failing. The flag also gives Run a timeout,
    // without which an empty server would never reach the Sweep that resumes accepting.
    if (Watch(server_.listener_.get(), 0, EPOLL_CTL_MOD).ok()) accept_paused_ = true;
  }

  // May erase whichever connection is first to expire, so a caller must not hold a reference to a
  // Connection across this call. Returns false only when there is none to close.
  bool CloseFirstToExpire() {
    auto first = std::min_element(
        connections_.begin(), connections_.end(),
        [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
    if (first == connections_.end()) return false;
    connections_.erase(first);
    return true;
  }

  void Sweep(Clock::time_point now) {
    std::erase_if(connections_, [now](const auto& entry) { return entry.second.deadline <= now; });
    if (accept_paused_ && Watch(server_.listener_.get(), EPOLLIN, EPOLL_CTL_MOD).ok()) {
      accept_paused_ = false;
    }
  }

  void OnEvent(int fd) {
    auto it = connections_.find(fd);
    // Accepting earlier in the same batch may have closed this connection. If its descriptor
    // number is already in use again, the event reaches the new connection, whose non-blocking
    // read at worst finds nothing and keeps it.
    if (it == connections_.end()) return;
    Connection& c = it->second;
    bool keep = false;
    switch (c.phase) {
      case Phase::kReading: keep = Read(c) && AnswerOne(c); break;
      case Phase::kWriting: keep = Write(c); break;
      case Phase::kLingering: keep = Linger(c); break;
    }
    if (!keep) connections_.erase(it);
  }

  // Requests that arrived behind the one just answered, one per connection
  // and turn, so a client that sends many at once does not hold up others.
  void AnswerReady() {
    // Swapped out because AnswerOne can add to ready_ through Write. That would invalidate a loop
    // over ready_ itself, and the new entries are meant for the next turn.
    std::vector<int> ready;
    ready.swap(ready_);
    for (int fd : ready) {
      auto it = connections_.find(fd);
      // An entry can be out of date: its connection may have been closed, or be busy writing by
      // now. If the number belongs to a new connection, the scan of its input simply finds no
      // complete head.
      if (it == connections_.end() || it->second.phase != Phase::kReading) continue;
      if (!AnswerOne(it->second)) connections_.erase(it);
    }
  }

  bool Read(Connection& c) {
    // Requests sent ahead wait in the socket while more than a head's worth
    // is here: either the first head is complete, and gets answered, or it is
    // too large.
    if (c.in.size() > options_.head_limits.max_bytes) return true;
    // One chunk per event. As reading stops once more than max_bytes is held, a limit of 32 KiB
    // bounds `in` at 32 + 16 = 48 KiB.
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      // Set at the first byte and not extended by later ones, so a client that sends its head byte
      // by byte still has to finish within head_timeout.
      if (c.in.empty()) c.deadline = Clock::now() + options_.head_timeout;
      c.in.append(buf, static_cast<size_t>(n));
      return true;
    }
    // A result of 0 means that the client has closed its side, and the connection is dropped. The
    // three errors listed only mean that there is nothing to read yet.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // Answers the request at the front of c.in once its head is complete.
  bool AnswerOne(Connection& c) {
    switch (c.scanner.Scan(c.in)) {
      case HeadScanner::State::kIncomplete: return true;
      case HeadScanner::State::kTooLarge: return Answer(c, ErrorAnswer(431), true, true);
      case HeadScanner::State::kComplete: break;
    }
    const size_t size = c.scanner.head_size();
    // Parsing comes before the erase, since the view points into c.in; the parsed head owns its
    // strings. The scanner counts positions from the front of the buffer, so it has to be reset
    // together with the erase.
    auto head = ParseRequestHead(std::string_view(c.in).substr(0, size));
    c.in.erase(0, size);
    c.scanner.Reset();
    // After a malformed head there is no telling where the next request would start, so the
    // connection closes after the answer.
    if (!head.ok()) return Answer(c, ErrorAnswer(400), true, true);
    if (head->version != "HTTP/1.1" && head->version != "HTTP/1.0") {
      return Answer(c, ErrorAnswer(505), true, true);
    }
    // A body is not read: the connection closes after the answer instead.
    return Answer(c, handler_(head->method, head->target), head->method != "HEAD",
                  !head->keep_alive || head->has_body);
  }

  bool Answer(Connection& c, const HttpAnswer& answer, bool with_body, bool close) {
    c.out = Response(answer, with_body, close);
    c.written = 0;
    c.close_after = close;
    c.phase = Phase::kWriting;
    // One deadline for the whole answer; partial sends do not extend it.
    c.deadline = Clock::now() + options_.write_timeout;
    // Tries to send at once and does not wait for an event first, so an answer that fits the
    // socket's buffer needs no further turn.
    return Write(c);
  }

  bool Write(Connection& c) {
    while (c.written < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a client that has gone into an EPIPE error, where SIGPIPE
      // would by default end the process.
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The phase stays kWriting and OnEvent calls Write again once there is room. EPOLLOUT
        // replaces EPOLLIN, so nothing more is read from a client that does not take its answer.
        return Watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD).ok();
      } else {
        return false;
      }
    }
    // Swapping with an empty string releases the memory, whereas clear() may keep the capacity for
    // as long as the connection stays open.
    std::string().swap(c.out);
    // Needed after a wait for EPOLLOUT: a socket with room to write would otherwise wake the loop
    // constantly, and new input would go unnoticed.
    if (!Watch(c.fd.get(), EPOLLIN, EPOLL_CTL_MOD).ok()) return false;
    // Closing a socket while received data is unread makes TCP send a reset, which can destroy the
    // answer before the client has read it. So only the sending side is shut, and Linger reads on
    // until the client closes or a limit is reached.
    if (c.close_after) {
      ::shutdown(c.fd.get(), SHUT_WR);
      c.phase = Phase::kLingering;
      std::string().swap(c.in);
      c.lingered = 0;
      c.deadline = Clock::now() + kLingerTime;
      return true;
    }
    c.phase = Phase::kReading;
    if (c.in.empty()) {
      c.deadline = Clock::now() + options_.idle_timeout;
    } else {
      c.deadline = Clock::now() + options_.head_timeout;
      // The next request, or its start, has already left the socket, so epoll will not report it;
      // AnswerReady takes it up from this list.
      ready_.push_back(c.fd.get());
    }
    return true;
  }

  // Discards what arrives. The deadline is not extended here, so lingering ends with the time, the
  // byte limit or the client's close, whichever is first.
  bool Linger(Connection& c) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      c.lingered += static_cast<size_t>(n);
      return c.lingered <= kLingerBytes;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  const HttpServer& server_;
  const HttpServerOptions options_;
  const HttpHandler& handler_;
  base::UniqueFd epoll_;
  const size_t max_connections_;
  std::unordered_map<int, Connection> connections_;
  std::vector<int> ready_;  // connections holding more received requests
  bool accept_paused_ = false;
  bool stopping_ = false;
};

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port,
                                                             HttpServerOptions options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes a null host mean the wildcard address, and AI_NUMERICSERV skips looking up a
  // service name, as the port is a number already.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return base::Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  base::Error last("no address");
  // The first address that can be bound and listened on is the only one used, even if the host
  // resolves to several. When none works, the error of the last attempt is returned.
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = base::Error::Syscall("socket", errno);
      continue;
    }
    // Only SO_REUSEADDR: a port another server listens on must fail here.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = base::Error::Syscall("bind", errno);
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = base::Error::Syscall("listen", errno);
      continue;
    }
    // Asked back from the system because with port 0 it chooses the port itself; port() needs the
    // real number.
    sockaddr_storage bound{};
    socklen_t size = sizeof(bound);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      return base::Error::Syscall("getsockname", errno);
    }
    const int bound_port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return base::Error::Syscall("eventfd", errno);
    return std::unique_ptr<HttpServer>(
        new HttpServer(std::move(fd), std::move(wake), bound_port, options));
  }
  return last;
}

HttpServer::~HttpServer() = default;

// Each call has its own epoll instance and connections, which end with it, answers still being
// sent included. The stop request is not reset here: a Stop() made before Serve takes effect as
// soon as the loop runs.
base::Status HttpServer::Serve(const HttpHandler& handler) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Error::Syscall("epoll_create1", errno);
  Loop loop(*this, handler, std::move(epoll));
  return loop.Run();
}

void HttpServer::Stop() {
  const uint64_t one = 1;
  // A full counter already wakes the loop.
  (void)!::write(wake_.get(), &one, sizeof(one));
  // The store comes last because the loop may return as soon as it sees the flag, and the server
  // may be destroyed right after. Nothing of the server may be touched below this line.
  stop_requested_.store(true, std::memory_order_release);
}

}  // namespace trel::usage
