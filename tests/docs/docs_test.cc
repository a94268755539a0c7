// trel-docs run as a process: topics, the exports and the unknown topic.
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace trel::docs {
namespace {

// Runs the tool to its end and returns its exit status and both outputs. If it could not be run,
// the test is marked as failed and gets an empty result, so the caller's own checks still execute.
itest::ProcessResult Docs(std::vector<std::string> args,
                          itest::Environment env = itest::BaseEnvironment()) {
  // Callers pass only the arguments; the program's path becomes argv[0], so {"help"} runs as the
  // binary followed by "help".
  args.insert(args.begin(), TREL_DOCS_BIN);
  auto r = itest::RunProcess({.argv = args, .env = std::move(env)});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : itest::ProcessResult{};
}

TEST(TrelDocsTest, HelpTopics) {
  itest::ProcessResult r = Docs({"help", "nosuch"});
  EXPECT_TRUE(r.ExitedWith(3)) << r.Describe();
  // The message names trel-ssh-ctl, the tool being documented, not the trel-docs binary that
  // prints it.
  EXPECT_EQ(r.err, "No help topic for 'trel-ssh-ctl nosuch'\n");
  EXPECT_EQ(r.out, "");

  r = Docs({"help", "register"});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_NE(r.out.find("trel-ssh-ctl register - add a host to the inventory"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--is-bastion"), std::string::npos);

  // No identity is needed: the tool has no start-up hook.
  r = Docs({"help"});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_NE(r.out.find("version"), std::string::npos);
}

TEST(TrelDocsTest, Exports) {
  auto tmp = itest::TempDir::Create("trel-docs-");
  ASSERT_TRUE(tmp.ok());
  // "--report" takes no path here: report.json is expected inside the HTML directory, next to
  // index.html.
  itest::ProcessResult r = Docs({"help", "--html", tmp->File("html"), "--report"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  for (const char* file :
       {"index.html", "style.css", "register/index.html", "unregister/index.html",
        "session/index.html", "help/index.html", "version/index.html", "report.json"}) {
    EXPECT_TRUE(base::Stat(tmp->File("html/") + file).ok()) << file;
  }
  auto session = base::ReadFile(tmp->File("html/session/index.html"));
  ASSERT_TRUE(session.ok());
  EXPECT_NE(session->find("notify the open and close of sessions"), std::string::npos);
  // Option names keep their two hyphens in the pages and the report, so that
  // what a reader copies runs; prose still gets its en dash.
  auto reg = base::ReadFile(tmp->File("html/register/index.html"));
  auto report = base::ReadFile(tmp->File("html/report.json"));
  ASSERT_TRUE(reg.ok() && report.ok());
  // The option name is checked both ways in each file: "--hostname" must be there, and the form
  // with an en dash must not.
  for (const std::string* text : {&*reg, &*report}) {
    EXPECT_NE(text->find("--hostname"), std::string::npos) << *text;
    EXPECT_EQ(text->find("\u2013hostname"), std::string::npos) << *text;
  }
  EXPECT_NE(reg->find("trel-ssh-ctl register</strong> \u2013 "), std::string::npos) << *reg;

  // The Markdown goes to a directory of its own, apart from the HTML pages.
  r = Docs({"help", "--markdown", tmp->File("md")});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  auto readme = base::ReadFile(tmp->File("md/register/README.mdx"));
  ASSERT_TRUE(readme.ok());
  // Searching backwards from position 0 makes this a prefix test: the front matter must be the
  // very first bytes of the page.
  EXPECT_EQ(readme->rfind(
                "---\nlayout: auto-doc\ncategory: reference\ntitle: trel-ssh-ctl register\n", 0),
            0u);
}

}  // namespace
}  // namespace trel::docs
