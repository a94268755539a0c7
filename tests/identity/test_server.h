// An HTTPS server on 127.0.0.1 (ephemeral port) that requires a client
// certificate and records what each request looked like.
#ifndef TREL_TESTS_IDENTITY_TEST_SERVER_H_
#define TREL_TESTS_IDENTITY_TEST_SERVER_H_

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trel::identity {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string client_subject;  // common name of the client certificate
  int client_intermediates = 0;
  int remote_port = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class TestServer {
 public:
  // Longer request bodies are refused (413) without being read.
  static constexpr size_t kMaxRequestBody = 64 * 1024;

  // Serves with `cert_file` / `key_file` and requires a client certificate
  // that chains to `client_ca_file`. Routes: "/status/<code>/<text>" answers
  // that status and body; "/redirect/<code>/<path>" redirects to "/<path>";
  // "/loop" redirects to itself; "/bytes/<n>" answers n bytes with a
  // Content-Length, "/chunked/<n>" n bytes in chunks of at most 1000;
  // anything else answers 200 "ok".
  TestServer(const std::string& cert_file, const std::string& key_file,
             const std::string& client_ca_file, int keep_alive_max = 5);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool valid() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<SeenRequest> seen() const;

 private:
  void Record(const httplib::Request& req);

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace trel::identity

#endif  // TREL_TESTS_IDENTITY_TEST_SERVER_H_
