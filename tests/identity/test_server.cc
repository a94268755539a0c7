/*
 * Runs an httplib TLS server on its own thread, with fixed routes that give a client predictable
 * replies. The constructor registers the handlers, binds a port and starts the thread; the
 * destructor stops the loop and joins it. Each handler first passes its request to Record, which
 * appends to a list that seen() copies out under the same mutex, so a test can read it while
 * requests are being served.
 */
#include "identity/test_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <algorithm>
#include <chrono>

namespace trel::identity {

TestServer::TestServer(const std::string& cert_file, const std::string& key_file,
                       const std::string& client_ca_file, int keep_alive_max)
    : server_(cert_file.c_str(), key_file.c_str(), client_ca_file.c_str()) {
  // Returning here leaves port_ at -1, so valid() is false and no thread exists to join.
  if (!server_.is_valid()) return;
  server_.set_keep_alive_max_count(static_cast<size_t>(keep_alive_max));
  server_.set_payload_max_length(kMaxRequestBody);

  auto status = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = std::stoi(req.matches[1]);
    res.set_content(req.matches[2].str(), "text/plain");
  };
  auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = std::stoi(req.matches[1]);
    // The captured path has no leading slash: "/redirect/302/a/b" gives Location "/a/b".
    res.set_header("Location", "/" + req.matches[2].str());
  };
  auto loop = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = 302;
    res.set_header("Location", "/loop");
  };
  auto bytes = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "text/plain");
  };
  auto chunked = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    const size_t total = std::stoul(req.matches[1]);
    // Runs after the handler has returned, so total is captured by value. The offset counts bytes
    // already sent: for 2500 the pieces are 1000, 1000 and 500, then done() ends the body.
    res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink& sink) {
      if (offset < total) {
        const std::string piece(std::min<size_t>(1000, total - offset), 'c');
        return sink.write(piece.data(), piece.size());
      }
      sink.done();
      return true;
    });
  };
  auto ok = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_content("ok", "text/plain");
  };
  // Handlers are tried in the order registered, so ".*" must stay last or it would hide the
  // others.
  for (auto method : {&httplib::Server::Get, &httplib::Server::Put, &httplib::Server::Delete,
                      &httplib::Server::Post}) {
    (server_.*method)(R"(/status/(\d+)/(.*))", status);
    (server_.*method)(R"(/redirect/(\d+)/(.*))", redirect);
    (server_.*method)("/loop", loop);
    (server_.*method)(R"(/bytes/(\d+))", bytes);
    (server_.*method)(R"(/chunked/(\d+))", chunked);
    (server_.*method)(".*", ok);
  }

  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is lost on a server that has not started its loop yet.
  for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestServer::~TestServer() {
  server_.stop();
  // The thread uses this, so it must end before the members are destroyed.
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void TestServer::Record(const httplib::Request& req) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.remote_port = req.remote_port;
  // If a header is repeated, the last value visited replaces the earlier ones.
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.headers[lower] = value;
  }
  if (req.ssl != nullptr) {
    // This call takes a reference, hence the X509_free below; the chain further down is borrowed
    // and must not be freed.
    if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
      s.client_subject = cn;
      X509_free(peer);
    }
    // On the server side the peer chain holds what the client sent after
    // its own certificate.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(req.ssl)) {
      s.client_intermediates = sk_X509_num(chain);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  seen_.push_back(std::move(s));
}

}  // namespace trel::identity
