/*
 * Runs the help command of a small test application and checks the tree of files it writes into a
 * temporary directory. The exports are driven through ordinary command-line arguments, so flag
 * handling is covered along with the file contents. The HTML tests look at pages, permissions,
 * links and the JSON report, and at the error for an unusable target. The Markdown test looks at
 * the header block that places each page in a menu.
 */
#include "usage/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "fixture.h"
#include "support/temp_dir.h"
#include "usage/style.h"

namespace trel::usage {
namespace {

// Runs the fixture application and returns its exit code, or -1 on an error, which also fails the
// test. The streams are declared before the app because it keeps pointers to them.
int RunApp(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const cli::App app = testing::FixtureApp(&out, &err);
  auto result = app.Run(args);
  EXPECT_TRUE(result.ok()) << result.error().Text();
  return result.ok() ? *result : -1;
}

// An unreadable file fails the test but yields empty text, so the remaining checks still run and
// report.
std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data.ok()) << path;
  return data.ok() ? *data : "";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, which lets the result be compared with plain modes such as
  // 0644.
  return st.st_mode & 07777;
}

TEST(HtmlExportTest, LayoutReportAndModes) {
  auto tmp = itest::TempDir::Create("trel-usage-");
  ASSERT_TRUE(tmp.ok());
  // The umask trims the mode of each file created, so it is fixed for the run: 022 leaves 0644 and
  // 0755 whole, while 077 would cut them to 0600 and 0700. It belongs to the whole process and is
  // put back right after.
  const mode_t old = ::umask(022);
  const std::string root = tmp->File("out/html");
  // With --markdown too, only the HTML export runs.
  EXPECT_EQ(
      RunApp({"prog", "help", "--html", root + "/./", "--report", "--markdown", tmp->File("md")}),
      0);
  ::umask(old);

  // Subcommands become nested directories, and the hidden command `secret` gets a page like the
  // others.
  for (const char* page :
       {"index.html", "register/index.html", "ca/index.html", "ca/certificate/index.html",
        "ca/sub/index.html", "ca/sub/leaf/index.html", "secret/index.html", "help/index.html"}) {
    const std::string html = Read(root + "/" + page);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(html.rfind(kHtmlHead, 0), 0u) << page;
    EXPECT_TRUE(html.ends_with(kHtmlTail)) << page;
    EXPECT_EQ(Mode(root + "/" + page), 0644) << page;
  }
  EXPECT_EQ(Mode(root + "/ca/sub"), 0755);
  EXPECT_EQ(Read(root + "/style.css"), StyleSheet());
  EXPECT_FALSE(base::Stat(tmp->File("md")).ok());

  EXPECT_NE(Read(root + "/ca/sub/leaf/index.html").find("<strong>prog ca sub leaf</strong>"),
            std::string::npos);
  const std::string group = Read(root + "/ca/index.html");
  // Links are relative to the group's own page, and the link text joins the name and its alias.
  EXPECT_NE(group.find("<a href=\"certificate/\">certificate, cert</a>"), std::string::npos)
      << group;

  const std::string report = Read(root + "/report.json");
  // The application itself is the first entry, ahead of its commands.
  EXPECT_EQ(
      report.rfind(
          "{\n  \"report\": [\n    {\n      \"command\": \"prog\",\n      \"name\": \"Name\",", 0),
      0u)
      << report;
  EXPECT_NE(report.find("\"command\": \"prog ca sub leaf\""), std::string::npos);
  EXPECT_EQ(report.back(), '}');
}

TEST(HtmlExportTest, FailureNamesThePath) {
  auto tmp = itest::TempDir::Create("trel-usage-");
  ASSERT_TRUE(tmp.ok());
  // A regular file stands where the output directory would go, so the export cannot succeed.
  ASSERT_TRUE(base::WriteFile(tmp->File("file"), "x", 0644).ok());
  std::ostringstream out, err;
  const cli::App app = testing::FixtureApp(&out, &err);
  // Run is called directly because RunApp would count the expected error as a test failure.
  auto result = app.Run({"prog", "help", "--html", tmp->File("file")});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find(tmp->File("file")), std::string::npos)
      << result.error().Text();
}

TEST(MarkdownExportTest, FrontMatter) {
  auto tmp = itest::TempDir::Create("trel-usage-");
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(RunApp({"prog", "help", "--markdown", tmp->path()}), 0);

  // Both sides are cut to 160 characters, so the match covers the header block, the Name heading
  // and the first ten characters of the line below it.
  EXPECT_EQ(Read(tmp->File("README.mdx")).substr(0, 160),
            std::string(
                "---\nlayout: auto-doc\ncategory: reference\ntitle: prog\nmenu:\n  docs:\n"
                "    children:\n      - register\n      - ca\n      - secret\n      - help\n---\n\n"
                "## Name\n**prog** -- a test program\n")
                .substr(0, 160));
  // A command directly under the application has `trel` as its parent although the application is
  // called prog. Deeper commands use the full path of their group, as in `prog ca sub` for leaf.
  EXPECT_EQ(
      Read(tmp->File("register/README.mdx"))
          .rfind(
              "---\nlayout: auto-doc\ncategory: reference\ntitle: prog register\nmenu:\n  docs:\n"
              "    parent: trel\n---\n\n## Name\n",
              0),
      0u);
  // Only direct subcommands are listed as children, so leaf is absent here.
  EXPECT_EQ(
      Read(tmp->File("ca/README.mdx"))
          .rfind("---\nlayout: auto-doc\ncategory: reference\ntitle: prog ca\nmenu:\n  docs:\n"
                 "    parent: trel\n    children:\n      - certificate\n      - sub\n---\n\n",
                 0),
      0u);
  EXPECT_EQ(Read(tmp->File("ca/sub/leaf/README.mdx"))
                .rfind("---\nlayout: auto-doc\ncategory: reference\ntitle: prog ca sub "
                       "leaf\nmenu:\n  docs:\n"
                       "    parent: prog ca sub\n---\n\n",
                       0),
            0u);
  EXPECT_FALSE(base::Stat(tmp->File("style.css")).ok());
}

}  // namespace
}  // namespace trel::usage
