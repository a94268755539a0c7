/*
 * Starts the HTTP help server inside the test process and fetches pages from it with a client,
 * then checks two errors of the help command's --http option. In the fixture, ServeHelp runs in
 * its own thread and calls back with the port and a function that stops it; a promise carries the
 * port to the test thread. The last two tests run the whole application instead, after
 * InstallHttpHelp has put the HTTP action in place.
 */
#include "usage/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "fixture.h"
#include "usage/export.h"
#include "usage/style.h"

namespace trel::usage {
namespace {

class HttpHelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::FixtureApp(&out_, &err_);
    app_.help_name = "prog";
    ctx_ =
        std::make_unique<cli::Context>(app_, nullptr, flags_, flags_, std::vector<std::string>{});
    // The address ends in :0, so the port is not known until the server listens. The get() below
    // holds SetUp back until the callback has passed the port on.
    std::promise<int> listening;
    auto port = listening.get_future();
    server_ = std::thread([this, &listening] {
      served_ = ServeHelp(*ctx_, "127.0.0.1:0", [&](int p, std::function<void()> stop) {
        // Stored before the port is set: as soon as get() returns, the test thread may rely on
        // stop_.
        stop_ = std::move(stop);
        listening.set_value(p);
      });
    });
    port_ = port.get();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The server answers once its accept loop runs; only then can it be stopped.
    for (int i = 0; i < 100 && !client_->Get("/"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    // The server thread ends only after this call, and served_ is written by that thread, so the
    // order is stop, join, read.
    stop_();
    server_.join();
    EXPECT_TRUE(served_.ok());
  }

  // Members are destroyed in reverse order, so the streams outlive app_, which holds their
  // addresses, and app_ and flags_ outlive ctx_, which is built from them.
  std::ostringstream out_, err_;
  cli::App app_;
  cli::FlagSet flags_{cli::FlagList{}};
  std::unique_ptr<cli::Context> ctx_;
  std::thread server_;
  std::function<void()> stop_;
  base::Status served_ = base::Status::Ok();
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HttpHelpTest, Routes) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string want;  // inside the body
  };
  // A slash at the end makes no difference, and unknown words ahead of a known command are skipped
  // but stay in the title, as on the command line. A query is not ignored: /register?x=1 gives 404
  // although /register exists. Content types are compared exactly, down to the quotes around utf-8
  // for the style sheet.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<strong>prog</strong>"},
      {"/style.css", 200, "text/css; charset=\"utf-8\"", ".command table"},
      {"/register", 200, "text/html; charset=utf-8", "<strong>prog register</strong>"},
      {"/register/", 200, "text/html; charset=utf-8", "<strong>prog register</strong>"},
      {"/nosuch/register", 200, "text/html; charset=utf-8",
       "<strong>prog nosuch register</strong>"},
      {"/ca", 200, "text/html; charset=utf-8", "<a href=\"certificate/\">certificate, cert</a>"},
      {"/ca/cert", 200, "text/html; charset=utf-8", "<strong>prog ca cert</strong>"},
      {"/register?x=1", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/register/index.html", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/nosuch", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/../../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const Case& c : cases) {
    auto res = client_->Get(c.target);
    // Stops the test when no response came, as res is dereferenced below.
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.target;
    EXPECT_NE(res->body.find(c.want), std::string::npos) << c.target << "\n" << res->body;
  }
  EXPECT_EQ(client_->Get("/style.css")->body, StyleSheet());
  auto post = client_->Post("/register", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);  // any method
}

TEST(HttpHelpActionTest, AddressRequired) {
  std::ostringstream out, err;
  cli::App app = testing::FixtureApp(&out, &err);
  InstallHttpHelp();
  // An empty address is treated like a missing flag, so the message asks for the flag itself.
  auto result = app.Run({"prog", "help", "--http="});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "'prog help' requires the '--http' flag");
}

TEST(HttpHelpActionTest, AddressInUse) {
  std::ostringstream out, err;
  cli::App app = testing::FixtureApp(&out, &err);
  httplib::Server other;
  // The other server holds this port until the end of the test, so the application is certain to
  // find it taken.
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  InstallHttpHelp();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto result = app.Run({"prog", "help", "--http", address});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "listen tcp " + address + ": bind: address already in use");
  // The line is printed before the address is bound, so it is in the output even though the run
  // failed.
  EXPECT_EQ(out.str(), "Serving HTTP on 127.0.0.1:" + std::to_string(port) + " ...\n");
}

}  // namespace
}  // namespace trel::usage
