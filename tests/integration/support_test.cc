// The process and log helpers the integration tests stand on.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

// Runs a script through /bin/sh. A failure to launch is recorded as a test failure and yields a
// default result, for which ExitedWith is false whatever the code.
ProcessResult Sh(const std::string& script, Environment env = BaseEnvironment(),
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ProcessOptions launch;
  launch.argv = {"/bin/sh", "-c", script};
  launch.env = std::move(env);
  launch.time_limit = limit;
  auto r = RunProcess(launch);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : ProcessResult{};
}

TEST(RunProcessTest, CapturesBothOutputsAndExitStatus) {
  ProcessResult r = Sh("printf out; printf err >&2; exit 3");
  EXPECT_TRUE(r.ExitedWith(3)) << r.Describe();
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(RunProcessTest, ChildSeesOnlyTheGivenEnvironment) {
  // Sorting puts the two variables on adjacent lines, so one substring can check both.
  ProcessResult r = Sh("env | sort", {{"A", "1"}, {"B", "two words"}});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  // sh may add PWD and friends of its own; nothing of ours leaks in.
  EXPECT_THAT(r.out, ::testing::HasSubstr("A=1\nB=two words\n"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("HOME=")));
}

TEST(RunProcessTest, OverrunningChildIsKilledAndReported) {
  // exec makes sleep take the shell's place in the same process. The 300 ms limit is far below the
  // 60 s sleep, and the text echoed before the kill must still be captured.
  ProcessResult r =
      Sh("echo started; exec sleep 60", BaseEnvironment(), std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ExitedWith(0));
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcessTest, ProgramThatCannotRunIsAnError) {
  ProcessOptions launch;
  launch.argv = {"/nonexistent/program"};
  EXPECT_FALSE(RunProcess(launch).ok());
}

TEST(BackgroundProcessTest, StopDeliversTheSignalAndCollectsOutput) {
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir.ok());
  ProcessOptions launch;
  // A shell runs a trap only after its foreground command ends, so the short sleeps let the TERM
  // handler run within about 0.05 s.
  launch.argv = {"/bin/sh", "-c",
                 "trap 'echo bye; exit 7' TERM; echo up; while :; do sleep 0.05; done"};
  auto p = BackgroundProcess::Start(launch, dir->File("out"), dir->File("err"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The script prints "up" after setting its trap. Sending SIGTERM before that could end the shell
  // by the default action, without "bye" or status 7.
  ASSERT_TRUE(WaitFor([&] { return (*p)->Stdout() == "up\n"; }, std::chrono::seconds(30)));
  EXPECT_TRUE((*p)->Running());
  ProcessResult r = (*p)->Stop(SIGTERM);
  EXPECT_TRUE(r.ExitedWith(7)) << r.Describe();
  EXPECT_EQ(r.out, "up\nbye\n");
  EXPECT_FALSE((*p)->Running());
}

TEST(TempDirTest, RemovesItsTreeWhenDestroyed) {
  std::string path;
  {
    // The inner block ends the owner's life before the check, so the path is copied out first.
    auto dir = TempDir::Create();
    ASSERT_TRUE(dir.ok());
    path = dir->path();
    ASSERT_TRUE(base::MkdirAll(dir->File("a/b"), 0700).ok());
    ASSERT_TRUE(base::WriteFile(dir->File("a/b/f"), "x", 0600).ok());
  }
  EXPECT_FALSE(base::Stat(path).ok());
}

TEST(RequestLogTest, ParsesLinesIntoRequests) {
  // The first line covers both decodings: "a+b" becomes "a b", and "k%3Dv%2Cz%3Dy" becomes
  // "k=v,z=y" without being split at its encoded "=". The second has no query and an empty client.
  auto reqs = ParseRequestLog(
      "2024/03/19 01:13:06 PUT /1.0/ssh/hosts/x?hostname=a+b&tags=k%3Dv%2Cz%3Dy 204 "
      "client=\"CN=x\"\n"
      "2024/03/19 01:13:07 DELETE /ssh/sessions 404 client=\"\"\n");
  ASSERT_TRUE(reqs.ok()) << reqs.error().Text();
  ASSERT_EQ(reqs->size(), 2u);
  const LoggedRequest& put = (*reqs)[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/1.0/ssh/hosts/x");
  EXPECT_EQ(put.Keys(), (std::vector<std::string>{"hostname", "tags"}));
  EXPECT_EQ(put.Get("hostname"), "a b");
  EXPECT_EQ(put.Get("tags"), "k=v,z=y");
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(put.client, "CN=x");
  EXPECT_EQ((*reqs)[1].client, "");
  EXPECT_FALSE((*reqs)[1].Has("host"));

  // With no space in the line, splitting fails at the first field.
  EXPECT_FALSE(ParseRequestLog("garbage\n").ok());
}

}  // namespace
}  // namespace trel::itest
