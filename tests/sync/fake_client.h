// An identity client that answers from a table instead of the network.
#ifndef TREL_TESTS_SYNC_FAKE_CLIENT_H_
#define TREL_TESTS_SYNC_FAKE_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "http/client.h"

namespace trel::sync {

// Plays the server for a sync from a table keyed by full URL: a test fills it with SetAnswer, and
// Do records the request, looks the URL up and returns the stored status and body, or an error.
// One mutex guards the table, the hook, the trace and the recorded settings, and the condition
// variable wakes a test waiting for requests. Answers must be set before they are asked for, since
// an unknown URL fails.
struct Answer {
  long status = 200;
  std::string body;
  std::optional<std::string> error;  // the request fails with this text
};

// Thread-safe: requests may come from the syncer's timer thread.
class FakeClient : public http::Client {
 public:
  // The base must parse, as its value is taken at once. ca_url_ does not change afterwards, so
  // ca_url() reads it without the lock.
  explicit FakeClient(const std::string& base = "https://ca.test:8443/")
      : ca_url_(base::Url::Parse(base).value()) {}

  const base::Url& ca_url() const override { return ca_url_; }

  base::Result<http::Response> Do(std::string_view method, const std::string& url,
                                  std::string_view body) override {
    // Both are copied out under the lock, so the hook can call SetAnswer or requests() without
    // deadlocking on mu_. An answer it sets serves later requests, not this one.
    std::function<void()> hook;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::string(method) + " " + url + (body.empty() ? "" : " +body"));
      hook = before_answer_;
      auto it = answers_.find(url);
      if (it == answers_.end()) {
        answer.error = "no answer for " + url;
      } else {
        answer = it->second;
      }
    }
    cv_.notify_all();
    if (hook) hook();
    if (answer.error) return base::Error("Get \"" + url + "\": " + *answer.error);
    return http::Response{answer.status, answer.body};
  }

  void SetTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    timeout_ = timeout;
  }

  void SetBodyLimit(size_t bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    body_limit_ = bytes;
  }

  void SetAnswer(const std::string& url, Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[url] = std::move(answer);
  }
  // Runs in Do, outside the lock, before the answer is returned.
  void SetBeforeAnswer(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    before_answer_ = std::move(hook);
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Counts from construction, so it returns at once when n requests were already made; it has no
  // timeout.
  void WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  std::optional<std::chrono::milliseconds> timeout() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timeout_;
  }
  std::optional<size_t> body_limit() const {
    std::lock_guard<std::mutex> lock(mu_);
    return body_limit_;
  }

 private:
  base::Url ca_url_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::function<void()> before_answer_;
  std::vector<std::string> requests_;
  // Empty until SetTimeout is called, which tells unset from zero.
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<size_t> body_limit_;
};

}  // namespace trel::sync

#endif  // TREL_TESTS_SYNC_FAKE_CLIENT_H_
