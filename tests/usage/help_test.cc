/*
 * Runs the fixture application through its help command and compares exit status, output and error
 * text, then checks the pieces beneath: the application built from a command group, and the
 * Markdown pages. RunApp gives each command line a new application with streams of its own, so no
 * output carries over from one run to the next. The action set through SetHttpHelpAction is not
 * part of that application, so the test that depends on it sets it first. The page tests skip the
 * command line and render straight from a command or application of the fixture.
 */
#include "usage/help.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "usage/pages.h"

namespace trel::usage {
namespace {

// A run that ends in an error leaves status at -1 and fills error; a run that yields a status
// leaves error empty. The two outcomes can therefore be told apart even when the application
// printed nothing.
struct RunResult {
  int status = -1;
  std::string out, err, error;
};

RunResult RunApp(const std::vector<std::string>& args) {
  // Declared before the application, which holds their addresses, and read only after Run has
  // returned.
  std::ostringstream out, err;
  const cli::App app = testing::FixtureApp(&out, &err);
  RunResult r;
  auto result = app.Run(args);
  if (result.ok()) {
    r.status = *result;
  } else {
    r.error = result.error().Text();
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(HelpActionTest, Topics) {
  // No words: the application's help.
  RunResult r = RunApp({"prog", "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("prog - a test program"), std::string::npos) << r.out;

  // An unknown topic: status 3, the application name and the words.
  r = RunApp({"prog", "help", "nosuch"});
  EXPECT_EQ(r.status, kExitNoHelpTopic);
  EXPECT_EQ(r.err, "No help topic for 'prog nosuch'\n");
  EXPECT_EQ(r.out, "");
  // The group ca exists but has no nosuch: a topic found only part of the way counts as missing,
  // and the message repeats all the words.
  r = RunApp({"prog", "help", "ca", "nosuch"});
  EXPECT_EQ(r.status, kExitNoHelpTopic);
  EXPECT_EQ(r.err, "No help topic for 'prog ca nosuch'\n");

  // Unknown words before the topic are skipped.
  r = RunApp({"prog", "help", "nosuch", "register"});
  EXPECT_EQ(r.status, 0);
  // The skipped word still stands in the title, which follows the words typed rather than the
  // place where the command was found.
  EXPECT_NE(r.out.find("prog nosuch register - add a host"), std::string::npos) << r.out;

  // A subcommand by its alias, and a group.
  r = RunApp({"prog", "help", "ca", "cert"});
  // The title keeps the alias as typed, although the command's own name is certificate.
  EXPECT_NE(r.out.find("prog ca cert - issue one"), std::string::npos) << r.out;
  r = RunApp({"prog", "h", "ca"});
  EXPECT_NE(r.out.find("certificate, cert"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("prog ca - authority commands"), std::string::npos) << r.out;
}

TEST(HelpActionTest, OptionsWithoutTheirExport) {
  // --report alone prints the normal help.
  RunResult r = RunApp({"prog", "help", "--report"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("prog - a test program"), std::string::npos);
  // --http without a server in the program, and with an empty value.
  SetHttpHelpAction(nullptr);
  r = RunApp({"prog", "help", "--http", ":0"});
  // This run ends in an error instead of a status, so the text is in r.error and not in the r.err
  // stream.
  EXPECT_EQ(r.error, "'prog help' cannot serve HTTP in this program");
}

TEST(CreateCliAppTest, FromGroup) {
  std::ostringstream out, err;
  cli::App running = testing::FixtureApp(&out, &err);
  running.version = "v1";
  cli::FlagSet flags(running.flags);
  cli::Context ctx(running, nullptr, flags, flags, {});
  // A copy of the group ca, so that its help name can be set without changing the running
  // application. The help names expected for its subcommands begin with that name.
  cli::Command group = running.commands[1];
  group.help_name = "prog ca";
  const cli::App app = createCliApp(ctx, group);
  EXPECT_EQ(app.name, "prog ca");
  EXPECT_EQ(app.help_name, "prog ca");
  EXPECT_EQ(app.usage, "authority commands");
  EXPECT_EQ(app.version, "v1");
  EXPECT_EQ(app.out, &out);
  ASSERT_EQ(app.commands.size(), 2u);
  EXPECT_EQ(app.commands[0].help_name, "prog ca certificate");
  EXPECT_EQ(app.commands[1].help_name, "prog ca sub");
  EXPECT_TRUE(app.action);  // helpAction for a group without its own
}

TEST(PagesTest, CommandPageMarkdown) {
  std::ostringstream out, err;
  const cli::App running = testing::FixtureApp(&out, &err);
  cli::Command c = running.commands[0];
  c.help_name = "prog register";
  std::ostringstream unused;
  EXPECT_EQ(helpPreprocessor(unused, PageLayout::kCommand, PageData{.command = &c}, true).value(),
            "## Name\n"
            "**prog register** -- add a host\n"
            "\n"
            "## Usage\n"
            "\n"
            "```raw\n"
            "prog register [options] [arguments]\n"
            "```\n"
            "\n"
            "## Description\n"
            "\n"
            "Adds `host`.\n"
            "\n"
            "## Positional arguments\n"
            "\n"
            "- **host**: the host\n"
            "\n"
            "## Options\n"
            "\n"
            "--hostname name  The name of the host.\n"
            "\n"
            // markdownify takes the quoted default's backslashes as escapes.
            "--zone value  The zone. (default: \"eu \"west\"\")\n"
            "## Examples\n"
            "\n"
            "```shell\n"
            "$ prog register x\n"
            "```\n\n");
}

TEST(PagesTest, AppPageTable) {
  std::ostringstream out, err;
  const cli::App app = testing::FixtureApp(&out, &err);
  // This is the page before markdownify has run: its fences are still three single quotes and the
  // usage line keeps its bold marks. The command page above went through helpPreprocessor and has
  // backquotes and a bare usage line.
  const std::string page = RenderLayout(PageLayout::kApp, PageData{.app = &app}).value();
  EXPECT_NE(page.find("'''raw\n**prog** <command> [arguments]\n'''"), std::string::npos) << page;
  EXPECT_NE(page.find("| Name | Usage |\n|---|---|\n| **[register](register/)** | add a host |\n"
                      "| **[ca](ca/)** | authority commands |\n| **[help, h](help/)** |"),
            std::string::npos)
      << page;
  // Unlike the checks above, this one demands that the word is found nowhere in the page.
  EXPECT_EQ(page.find("secret"), std::string::npos);
  EXPECT_EQ(page.back(), '\n');
}

}  // namespace
}  // namespace trel::usage
