/*
 * Opens a non-blocking TCP connection to a server or its proxy, asks the proxy for a CONNECT
 * tunnel when there is one, adds TLS when asked, and then moves bytes. Open runs these steps in
 * that order; Tunnel uses plain socket I/O because no SSL exists yet. Once Handshake has set ssl_,
 * Read and Write go through OpenSSL, which reaches the socket through the custom BIO defined here;
 * while ssl_ is null they fall to RawRead and RawWrite. Both layers try the operation first and
 * call Wait only when it would block, passing the same deadline down.
 */
#include "http/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "ossl/error.h"

namespace trel::http {
namespace {

using std::chrono::milliseconds;

constexpr Clock::time_point kNever = Clock::time_point::max();

base::Error TimedOut() { return base::Error("timed out"); }

// Checked before every read and write, not only when one would block: a
// peer that always has the next bytes ready (endless interim answers, a
// trickle that never ends) would otherwise never meet the deadline.
bool Expired(Clock::time_point deadline) { return deadline != kNever && Clock::now() >= deadline; }

// poll()'s time-out for `deadline`, rounded up so that a wait never ends
// before it.
int PollTimeout(Clock::time_point deadline) {
  // A negative time-out makes poll() wait without end. Returning here also keeps the time_point
  // maximum out of the subtraction below.
  if (deadline == kNever) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 1.2 ms left this gives 2; cutting it to 1 would wake poll() before the deadline and send
  // Wait round once more.
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  // The cap keeps the cast to int in range. When it ends before the deadline, Wait sees that time
  // is left and polls again.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// A name lookup that may outlive the wait for it: a lookup cannot be
// interrupted, so one that runs past the deadline finishes on its own thread
// and frees its answer there.
struct Lookup {
  // Guards the fields below, which the lookup thread writes and Resolve reads.
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  AddrinfoPtr result;
};

// The addresses of `host`, or nullptr (with *rc set) when it has none.
AddrinfoPtr Resolve(const std::string& host, int port, Clock::time_point deadline, int* rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  // An address needs no lookup and no thread.
  if (*rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); *rc == 0) {
    return AddrinfoPtr(found);
  }
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  if (deadline == kNever) {
    *rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    return AddrinfoPtr(*rc == 0 ? found : nullptr);
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // Everything is captured by value, and the shared_ptr keeps the Lookup alive, because Resolve
    // may have returned long before the thread ends.
    std::thread([lookup, host, service, hints] {
      addrinfo* found = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->result.reset(rc == 0 ? found : nullptr);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    *rc = EAI_SYSTEM;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate covers both a spurious wake-up and a lookup that finished before the wait began.
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    *rc = EAI_AGAIN;
    return nullptr;
  }
  *rc = lookup->rc;
  // The thread does not touch the result after setting `done`, so it can be moved out. The
  // explicit move is needed because this is a member, not a local variable.
  return std::move(lookup->result);
}

// The TLS layer's socket I/O. OpenSSL's own socket BIO writes with write(),
// which raises SIGPIPE on a connection the peer has closed and would end the
// process; this one sends with MSG_NOSIGNAL. The descriptor is the BIO's
// number; the connection owns it.
int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// EINTR counts as "try again" too: the BIO then reports a retry, the SSL call asks for a wait, and
// the caller's loop repeats it.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int BioWrite(BIO* b, const char* data, int size) {
  // The flags of the previous call must go first, or OpenSSL could take a real failure for a
  // retry.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(SocketOf(b), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(SocketOf(b), data, static_cast<size_t>(size), 0);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(b);
  // Remembers the peer's close, so that BioCtrl can answer a later end-of-file query.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int BioPuts(BIO* b, const char* s) { return BioWrite(b, s, static_cast<int>(std::strlen(s))); }

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered in this BIO, so a flush has nothing to do, but it must report success:
    // OpenSSL flushes during the handshake and treats 0 as not done.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// The method table lives as long as the process; it is made once.
const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

bool IsIpAddress(const std::string& host) {
  // Sixteen bytes hold the larger of the two forms, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& to, SSL_CTX* ctx,
                                                           Clock::time_point deadline) {
  // Through a proxy, the proxy's address is the one resolved and dialled; to.host is used later,
  // for the tunnel and the certificate check.
  const std::string& host = to.proxy ? to.proxy->host : to.host;
  const int port = to.proxy ? to.proxy->port : to.port;
  const Clock::time_point started = Clock::now();

  int rc = 0;
  AddrinfoPtr addrs = Resolve(host, port, deadline, &rc);
  if (!addrs) {
    // Resolve gives nullptr for a lookup that ran out of time as well as for an unknown name; the
    // clock tells the two apart.
    if (Clock::now() >= deadline) return TimedOut();
    return base::Error(fmt::format("Could not resolve {}: {}", to.proxy ? "proxy" : "host", host));
  }

  int last_errno = 0;
  // Addresses are tried in the order the resolver gave. A failed socket or connect moves on to the
  // next one, while a failure in Wait, Tunnel or Handshake ends the whole call.
  for (const addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_errno = errno;
      continue;
    }
    std::unique_ptr<Connection> conn(new Connection(std::move(fd)));
    if (::connect(conn->fd_.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_errno = errno;
        continue;
      }
      // A non-blocking connect is finished when the socket becomes writable, whether it succeeded
      // or not; SO_ERROR below gives the outcome.
      TREL_RETURN_IF_ERROR(conn->Wait(POLLOUT, deadline));
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(conn->fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last_errno = err;
        continue;
      }
    }
    int one = 1;
    (void)::setsockopt(conn->fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The tunnel must stand before TLS starts, since the handshake is with the server behind the
    // proxy, not with the proxy.
    if (to.proxy) TREL_RETURN_IF_ERROR(conn->Tunnel(to, deadline));
    if (to.tls) TREL_RETURN_IF_ERROR(conn->Handshake(ctx, to.host, deadline));
    return conn;
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  // Only the last address's error is reported, with the time spent since Open began.
  return base::Error(fmt::format("Failed to connect to {} port {} after {} ms: {}", host, port,
                                 took, base::ErrnoText(last_errno)));
}

base::Status Connection::Tunnel(const Endpoint& to, Clock::time_point deadline) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's: "::1" with port 443 becomes "[::1]:443".
  const std::string authority = to.host.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", to.host, to.port)
                                    : fmt::format("{}:{}", to.host, to.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!to.proxy->authorization.empty()) {
    request += "Proxy-Authorization: " + to.proxy->authorization + "\r\n";
  }
  request += "\r\n";
  TREL_RETURN_IF_ERROR(RawWrite(request, deadline));

  // The proxy's answer is read a byte at a time: what follows it belongs to
  // the TLS layer. It is short.
  constexpr size_t kMaxHead = 16 * 1024;
  std::string head;
  // The size test comes first because size() - 4 would wrap around on a shorter head.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHead) return base::Error("CONNECT tunnel failed: answer too long");
    char c;
    auto n = RawRead(&c, 1, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Error("CONNECT tunnel failed: proxy closed the connection");
    head += c;
  }
  int status = 0;
  // "HTTP/1.1 200" is 12 characters long: 7 for the prefix, one for the minor version, a space and
  // three digits. Scanning from offset 8 skips the space and yields 200.
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 ||
      std::sscanf(head.c_str() + 8, " %3d", &status) != 1) {
    return base::Error("CONNECT tunnel failed: malformed answer from the proxy");
  }
  if (status / 100 != 2)
    return base::Error(fmt::format("CONNECT tunnel failed, response {}", status));
  return base::Status::Ok();
}

base::Status Connection::Handshake(SSL_CTX* ctx, const std::string& host,
                                   Clock::time_point deadline) {
  // SSL_get_error looks at this thread's error queue, so an entry left by earlier OpenSSL work
  // could be mistaken for a failure of this handshake.
  ERR_clear_error();
  ssl_.reset(SSL_new(ctx));
  BIO* bio = ssl_ && SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    return ossl::TakeError(
        {.prefix = "TLS handshake with " + host + " failed", .if_empty = "out of memory"});
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
  // One BIO serves both directions, and SSL_set_bio takes over a single reference when both
  // arguments are the same, so it must not be freed here.
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  if (IsIpAddress(host)) {
    // An address is compared with the certificate's IP entries, not with its DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return base::Error("TLS handshake with " + host + " failed: bad address");
    }
  } else {
    // Only names go in the server name extension.
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return base::Error("TLS handshake with " + host + " failed: bad host name");
    }
  }
  for (;;) {
    // Cleared so that a nonzero errno read after the failure comes from this attempt.
    errno = 0;
    const int r = SSL_connect(ssl_.get());
    if (r == 1) return base::Status::Ok();
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The direction to wait for is OpenSSL's choice, as a handshake both sends and receives.
      TREL_RETURN_IF_ERROR(Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      continue;
    }
    // The verification result is looked at before the general errors because it names the cause,
    // where the error queue would only say that verification failed.
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return base::Error("SSL: no alternative certificate subject name matches target host name '" +
                         host + "'");
    }
    if (verify != X509_V_OK) {
      return base::Error(std::string("SSL certificate problem: ") +
                         X509_verify_cert_error_string(verify));
    }
    // With nothing in the queue the socket itself failed; errno still being 0 then means the peer
    // closed the connection.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      return base::Error("TLS handshake with " + host + " failed: " +
                         (errno != 0 ? base::ErrnoText(errno) : "connection closed by peer"));
    }
    return ossl::TakeError(
        {.prefix = "TLS handshake with " + host + " failed", .if_empty = "unknown error"});
  }
}

base::Status Connection::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_.get(), events, 0};
    const int r = ::poll(&p, 1, PollTimeout(deadline));
    // Errors and hang-ups also make poll() return a positive number; the caller's next read, write
    // or SO_ERROR query reports them.
    if (r > 0) return base::Status::Ok();
    if (r == 0) {
      // poll() may wake a little early on coarse clocks.
      if (Clock::now() >= deadline) return TimedOut();
      continue;
    }
    if (errno != EINTR) return base::Error::Syscall("poll", errno);
  }
}

base::Result<size_t> Connection::RawRead(char* data, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (Expired(deadline)) return TimedOut();
    const ssize_t n = ::recv(fd_.get(), data, size, 0);
    // Zero is passed on as the end of the stream. Tunnel treats it as the proxy closing early.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::Syscall("read", errno);
    TREL_RETURN_IF_ERROR(Wait(POLLIN, deadline));
  }
}

base::Status Connection::RawWrite(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (Expired(deadline)) return TimedOut();
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send() may take only a part: of 1000 bytes with 400 taken, the remaining 600 go round
      // again.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::Syscall("write", errno);
    TREL_RETURN_IF_ERROR(Wait(POLLOUT, deadline));
  }
  return base::Status::Ok();
}

base::Result<size_t> Connection::Read(char* data, size_t size, Clock::time_point deadline) {
  if (!ssl_) return RawRead(data, size, deadline);
  for (;;) {
    if (Expired(deadline)) return TimedOut();
    ERR_clear_error();
    size_t got = 0;
    errno = 0;
    if (SSL_read_ex(ssl_.get(), data, size, &got) == 1) return got;
    const int err = SSL_get_error(ssl_.get(), 0);
    // The peer's close_notify is the orderly end of a TLS stream, reported as 0 just as RawRead
    // reports a TCP close.
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A TLS read may need the socket to be writable, and a write may need it readable, so the
      // event follows OpenSSL's answer and not the method's name.
      TREL_RETURN_IF_ERROR(Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return base::Error::Syscall("read", errno);
    return ossl::TakeError({.prefix = "TLS read failed", .if_empty = "connection reset"});
  }
}

base::Status Connection::Write(std::string_view data, Clock::time_point deadline) {
  if (!ssl_) return RawWrite(data, deadline);
  while (!data.empty()) {
    if (Expired(deadline)) return TimedOut();
    ERR_clear_error();
    size_t put = 0;
    errno = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &put) == 1) {
      // `data` moves on only after a success. A write that has to wait is repeated with the same
      // pointer and length, which OpenSSL requires by default.
      data.remove_prefix(put);
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      TREL_RETURN_IF_ERROR(Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      // Kept aside because PendingAlert does more socket I/O, which may change errno.
      const int write_errno = errno;
      // A server that refuses the client (an expired or unknown
      // certificate) sends an alert and closes; the write that meets the
      // close only knows the broken pipe, the alert says why.
      if (write_errno == EPIPE || write_errno == ECONNRESET) {
        if (std::string alert = PendingAlert(); !alert.empty()) {
          return base::Error("TLS write failed: " + alert);
        }
      }
      return base::Error::Syscall("write", write_errno);
    }
    return ossl::TakeError({.prefix = "TLS write failed", .if_empty = "connection reset"});
  }
  return base::Status::Ok();
}

std::string Connection::PendingAlert() {
  // Whatever arrived before the close is in the socket's receive queue; the
  // socket is non-blocking, so this never waits.
  char buf[256];
  // Application data in front of the alert is read and thrown away, as the connection is failing
  // anyway. Sixteen rounds of 256 bytes bound this to 4096 bytes.
  for (int i = 0; i < 16; ++i) {
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, sizeof(buf), &got) == 1) continue;
    if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_SSL) break;
    const std::string reason = ossl::TakeError({}).Text();
    // Any other TLS error gives "", so Write falls back to the errno it saved.
    return reason.find("alert") != std::string::npos ? reason : std::string();
  }
  ERR_clear_error();
  return std::string();
}

bool Connection::Idle() {
  // Bytes OpenSSL has already decrypted are no longer in the socket, so poll() alone would miss
  // them.
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  // A zero time-out only looks. Readable data, a hang-up and a failed poll() all give a result
  // other than 0 and count as not idle.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace trel::http
