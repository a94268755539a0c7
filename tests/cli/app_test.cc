/*
 * Tests the command-line framework from argument list to output, hook, action and exit status. The
 * fixture builds a small app whose hook and action log themselves in rec_, so a test can tell
 * which of them ran and in what order. Global options are parsed first, then the hook runs, then
 * the command is looked up, its options are parsed and its action runs; a failure or a help
 * request ends the run at its stage. Results come back as an error or a status, and printed text
 * is captured in out_ and err_.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/help.h"

namespace trel::cli {
namespace {

// Records what the framework ran, in order.
struct Recorder {
  std::vector<std::string> events;
  std::string hook_error;    // non-empty: the hook fails with it
  std::string action_error;  // non-empty: the action fails with it
  std::string seen;          // what the action read from its context
};

// The version printer below is a plain function and captures nothing, so it reaches the running
// fixture through this pointer. SetUp and TearDown keep it valid for the length of one test.
std::vector<std::string>* g_version_calls = nullptr;
void RecordingVersionPrinter(Context& ctx) {
  g_version_calls->push_back(ctx.app().version);
  ctx.out() << "VERSION\n";
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { g_version_calls = &version_calls_; }
  void TearDown() override { g_version_calls = nullptr; }

  // Builds a new App with new flag objects on each call, so runs within a test share none of them.
  // The callbacks capture this, so the App must not outlive the fixture. Settings such as
  // print_version_ are copied here and have to be changed before the call.
  App MakeApp() {
    App app;
    app.name = "app";
    app.usage = "test tool";
    app.version = "app/1.0";
    app.print_version = print_version_;
    app.out = &out_;
    app.err = &err_;
    // The word in backquotes becomes the name of the value in the help, "--name who", and the
    // quotes are dropped from the description.
    app.flags = {std::make_shared<StringFlag>(FlagInfo{.name = "name", .usage = "The `who`."})};
    // Records itself before it can fail, so a failing hook still shows up in the events. The name
    // "rewrite" makes it change a global option, to prove that the command sees the new value.
    app.before = [this](Context& ctx) -> base::Status {
      rec_.events.push_back("hook");
      if (!rec_.hook_error.empty()) return base::Error(rec_.hook_error);
      if (ctx.GlobalString("name") == "rewrite") return ctx.GlobalSet("name", "rewritten");
      return base::Status::Ok();
    };
    app.commands = {Command{
        .name = "cmd",
        .aliases = {"c"},
        .usage = "does things",
        .flags = {std::make_shared<StringFlag>(FlagInfo{.name = "opt", .usage = "An `x`."}),
                  std::make_shared<BoolFlag>(FlagInfo{.name = "on", .usage = "Turns on."}),
                  std::make_shared<StringSliceFlag>(FlagInfo{.name = "tag", .usage = "Tags."})},
        .action = [this](Context& ctx) -> base::Status {
          rec_.events.push_back("cmd");
          std::string tags;
          // The brackets show where each value begins and ends: "x,y" must arrive as one tag, not
          // two.
          for (const auto& t : ctx.StringSlice("tag")) tags += "[" + t + "]";
          rec_.seen =
              ctx.HelpName() + " " + ctx.CommandName() + " name=" + ctx.GlobalString("name") +
              " set=" + (ctx.GlobalIsSet("name") ? "y" : "n") + " opt=" + ctx.String("opt") +
              " on=" + (ctx.Bool("on") ? "y" : "n") + " tags=" + tags;
          for (const auto& a : ctx.Args()) rec_.seen += " " + a;
          if (!rec_.action_error.empty()) return base::Error(rec_.action_error);
          return base::Status::Ok();
        }}};
    return app;
  }

  base::Result<int> Run(std::vector<std::string> args) {
    // The first argument stands for the program's path, as in main. Help still says "app", which
    // comes from the App's name.
    args.insert(args.begin(), "/usr/bin/app");
    return MakeApp().Run(args);
  }

  std::string Events() const {
    std::string s;
    for (const auto& e : rec_.events) s += (s.empty() ? "" : ",") + e;
    return s;
  }

  // The help as the run prints it, for comparisons.
  std::string AppHelp() {
    // A run adds the help command and the help and version options by itself. PrintAppHelp prints
    // just what the App holds, so the same additions are made by hand here, in the order in which
    // they should be listed.
    std::ostringstream os;
    App app = MakeApp();
    app.help_name = app.name;
    app.commands.push_back(Command{.name = "help",
                                   .aliases = {"h"},
                                   .usage = "Shows a list of commands or help for one command",
                                   .args_usage = "[command]"});
    app.flags.push_back(HelpFlag());
    app.flags.push_back(VersionFlag());
    PrintAppHelp(app, os);
    return os.str();
  }
  std::string CmdHelp() {
    std::ostringstream os;
    App app = MakeApp();
    app.help_name = app.name;
    // Nothing is added here, because PrintCommandHelp lists the help option on its own.
    PrintCommandHelp(app, app.commands[0], os);
    return os.str();
  }

  Recorder rec_;
  std::ostringstream out_, err_;
  std::vector<std::string> version_calls_;
  std::function<void(Context&)> print_version_ = RecordingVersionPrinter;
};

TEST_F(AppTest, GlobalOptionsBeforeCommandOptionsAfter) {
  // "--name n1" belongs to the app because it comes before "cmd". After the command, options are
  // recognised even behind the argument a1, with one dash or two, and with the value attached or
  // separate. The repeated tag collects its values in order.
  auto r = Run({"--name", "n1", "cmd", "-opt=o", "a1", "--tag", "x,y", "--on", "--tag=z", "a2"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(Events(), "hook,cmd");
  EXPECT_EQ(rec_.seen, "app cmd name=n1 set=y opt=o on=y tags=[x,y][z] a1 a2");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(AppTest, HookRewritesGlobalOptionForTheCommand) {
  // The command is called by its alias, yet the context reports its full name, "cmd".
  auto r = Run({"-name=rewrite", "c"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec_.seen, "app cmd name=rewritten set=y opt= on=n tags=");
}

TEST_F(AppTest, HookErrorStopsTheRunSilently) {
  rec_.hook_error = "hook failed";
  // No command, the help command and an unknown name go through the hook as well, so its error
  // comes before help or a complaint about the name.
  for (std::vector<std::string> args : {std::vector<std::string>{"cmd"}, {}, {"help"}, {"nope"}}) {
    rec_.events.clear();
    auto r = Run(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "hook failed");
    EXPECT_EQ(Events(), "hook");
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(AppTest, ActionErrorIsReturnedUnprinted) {
  rec_.action_error = "boom";
  auto r = Run({"cmd"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "boom");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(AppTest, VersionOptionSkipsHook) {
  // The version option wins over the command that follows it: neither the hook nor the action
  // runs, and the status is 0.
  for (const char* opt : {"--version", "-v"}) {
    auto r = Run({opt, "cmd"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
  }
  EXPECT_EQ(version_calls_, (std::vector<std::string>{"app/1.0", "app/1.0"}));
  EXPECT_EQ(out_.str(), "VERSION\nVERSION\n");
  EXPECT_EQ(Events(), "");
}

TEST_F(AppTest, DefaultVersionPrinter) {
  // Must come before Run, as MakeApp copies the printer into the App. An empty printer selects the
  // built-in line with the app's name and version.
  print_version_ = nullptr;
  auto r = Run({"-v"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out_.str(), "app version app/1.0\n");
}

TEST_F(AppTest, HelpOptionSkipsHook) {
  auto r = Run({"-h"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(out_.str(), AppHelp());
  EXPECT_EQ(Events(), "");
}

// The help shown through the help command and by default runs after the hook.
TEST_F(AppTest, HelpTopics) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool app_help;  // else the command help
  };
  for (const Case& c :
       {Case{{}, 0, true}, Case{{"help"}, 0, true}, Case{{"h"}, 0, true},
        Case{{"help", "cmd"}, 0, false}, Case{{"h", "c"}, 0, false},
        Case{{"cmd", "--help"}, 0, false}, Case{{"cmd", "--opt", "v", "-h"}, 0, false}}) {
    // The runs append to one stream and one event list, so both are emptied before each case.
    out_.str("");
    rec_.events.clear();
    auto r = Run(c.args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.status);
    EXPECT_EQ(out_.str(), c.app_help ? AppHelp() : CmdHelp());
    // Asking a command for help does run the hook, unlike the global option, because command
    // options are parsed after it. The action does not run.
    EXPECT_EQ(Events(), "hook");
  }
  EXPECT_EQ(err_.str(), "");
}

TEST_F(AppTest, UnknownTopicAsksForStatusThree) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"nope", "--x"}, {"help", "nope"}}) {
    err_.str("");
    rec_.events.clear();
    auto r = Run(args);
    ASSERT_TRUE(r.ok());
    // An unknown topic is not an error result: the run succeeds and returns a status for the
    // caller to exit with, after writing the message to err_. The "--x" behind the unknown name is
    // not reported as a bad option.
    EXPECT_EQ(*r, kExitNoHelpTopic);
    EXPECT_EQ(err_.str(), "No help topic for 'nope'\n");
    EXPECT_EQ(Events(), "hook");
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(AppTest, GlobalParseErrorShowsAppHelp) {
  auto r = Run({"--bogus", "cmd"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "flag provided but not defined: -bogus");
  // The message shows one dash even though two were typed. Global errors put a full stop after
  // "Usage" and command errors a colon, so the two texts are not interchangeable.
  EXPECT_EQ(out_.str(), "Incorrect Usage. flag provided but not defined: -bogus\n\n" + AppHelp());
  // Global options are parsed before the hook, so a mistake there keeps it from running.
  EXPECT_EQ(Events(), "");

  out_.str("");
  r = Run({"--name"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out_.str(), "Incorrect Usage. flag needs an argument: -name\n\n" + AppHelp());
}

TEST_F(AppTest, CommandParseErrorShowsCommandHelp) {
  auto r = Run({"cmd", "--opt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "flag needs an argument: -opt");
  EXPECT_EQ(out_.str(), "Incorrect Usage: flag needs an argument: -opt\n\n" + CmdHelp());
  EXPECT_EQ(Events(), "hook");  // the hook ran, the action did not

  out_.str("");
  r = Run({"cmd", "--name", "x"});  // a global option is not a command option
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "flag provided but not defined: -name");
}

TEST_F(AppTest, HelpLayout) {
  // The description column starts two spaces after the longest entry of its section: "help, h" has
  // 7 characters, so "cmd, c" with 6 gets three spaces.
  EXPECT_EQ(AppHelp(),
            "NAME:\n"
            "   app - test tool\n"
            "\n"
            "USAGE:\n"
            "   app [global options] command [command options] [arguments...]\n"
            "\n"
            "VERSION:\n"
            "   app/1.0\n"
            "\n"
            "COMMANDS:\n"
            "   cmd, c   does things\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --name who     The who.\n"
            "   --help, -h     show help\n"
            "   --version, -v  print the version\n");
  // A usage without backquotes gives the placeholder "value", as for --tag, and a boolean option
  // shows none.
  EXPECT_EQ(CmdHelp(),
            "NAME:\n"
            "   app cmd - does things\n"
            "\n"
            "USAGE:\n"
            "   app cmd [command options] [arguments...]\n"
            "\n"
            "OPTIONS:\n"
            "   --opt x      An x.\n"
            "   --on         Turns on.\n"
            "   --tag value  Tags.\n"
            "   --help, -h   show help\n");
}

TEST(HelpTest, MultiLineUsageStaysInItsColumnAndHiddenIsLeftOut) {
  App app;
  // With no usage text, the NAME line ends after the name, without a dash.
  app.name = app.help_name = "t";
  // The longest entry, "--help, -h", has 10 characters, so descriptions start 12 after the indent
  // of 3. The second usage line is therefore indented by 15 spaces.
  Command c{.name = "x",
            .flags = {std::make_shared<StringSliceFlag>(
                          FlagInfo{.name = "tag", .usage = "One `kv`.\nAgain."}),
                      std::make_shared<BoolFlag>(FlagInfo{.name = "secret", .hidden = true})}};
  std::ostringstream os;
  PrintCommandHelp(app, c, os);
  EXPECT_EQ(os.str(),
            "NAME:\n"
            "   t x\n"
            "\n"
            "USAGE:\n"
            "   t x [command options] [arguments...]\n"
            "\n"
            "OPTIONS:\n"
            "   --tag kv    One kv.\n"
            "               Again.\n"
            "   --help, -h  show help\n");
}

TEST(HelpTest, CategoriesGetTheirOwnHeadings) {
  App app;
  app.name = app.help_name = "t";
  // The option without a category is printed first although it is listed second; categories follow
  // under their own headings, indented two further.
  app.flags = {std::make_shared<BoolFlag>(FlagInfo{.name = "zeta", .category = "Advanced"}),
               std::make_shared<BoolFlag>(FlagInfo{.name = "alpha"})};
  // Column widths are worked out per category: "ls" gets two spaces and not three, so the longer
  // "run" under Work does not widen its column. The hidden command is left out, and the empty
  // version leaves out the VERSION section.
  app.commands = {Command{.name = "run", .usage = "runs", .category = "Work"},
                  Command{.name = "ls", .usage = "lists"}, Command{.name = "gone", .hidden = true}};
  std::ostringstream os;
  PrintAppHelp(app, os);
  EXPECT_EQ(os.str(),
            "NAME:\n"
            "   t\n"
            "\n"
            "USAGE:\n"
            "   t [global options] command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   ls  lists\n"
            "\n"
            "   Work:\n"
            "     run  runs\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --alpha\n"
            "\n"
            "   Advanced:\n"
            "     --zeta\n");
}

}  // namespace
}  // namespace trel::cli
