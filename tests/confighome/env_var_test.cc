/*
 * Covers how command options get values from the environment and from the configuration. getEnvVar
 * derives a variable name from an option name, SetEnvVar hands these names to the options of a
 * command tree and installs a before hook, and the hook fills options from the configuration in
 * force, with JSON values turned into text. The first tests check the pieces alone. The ApplyTest
 * fixture then runs prepared commands through cli::App, where the command line beats the
 * environment, the environment beats the configuration, and the configuration beats the default.
 */
#include "confighome/env_var.h"

#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/flag_kinds.h"
#include "confighome/confighome.h"
#include "home_env.h"
#include "support/test_certs.h"

namespace trel::confighome {
namespace {

// Numbers pass through floating point and print in a short form: 1000000 becomes 1e+06 while
// 123456 keeps its digits, and 18446744073709551615 is rounded to 1.8446744073709552e+19 because a
// double cannot hold it exactly. Lists are joined with spaces, and the keys of an object come out
// sorted, so "b" before "a" in the input is printed the other way round.
TEST(ConfigValueTextTest, DefaultTextForm) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"false", "false"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.5", "0.5"},
      {"-3", "-3"},
      {"0.00001", "1e-05"},
      {"1.5e300", "1.5e+300"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"null", "<nil>"},
      {R"([1, "a", [true], null])", "[1 a [true] <nil>]"},
      {R"({"b": 2, "a": {"z": "x"}})", "map[a:map[z:x] b:2]"},
      {"[]", "[]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) {
    auto j = base::ParseJson(c.json);
    ASSERT_TRUE(j.ok()) << c.json;
    EXPECT_EQ(ConfigValueText(*j), c.want) << c.json;
  }
}

// Only the part before the comma counts. It is trimmed and uppercased, and dashes become
// underscores: "  Host-Id , h" gives TREL_HOST_ID. An empty name leaves the bare prefix.
TEST(GetEnvVarTest, Names) {
  EXPECT_EQ(getEnvVar("no-context"), "TREL_NO_CONTEXT");
  EXPECT_EQ(getEnvVar("ca-url,u"), "TREL_CA_URL");
  EXPECT_EQ(getEnvVar("  Host-Id , h"), "TREL_HOST_ID");
  EXPECT_EQ(getEnvVar(""), "TREL_");
}

// A kind the framework cannot copy.
class OpaqueFlag : public cli::StringFlag {
 public:
  using StringFlag::StringFlag;
  // With a null copy, SetEnvVar keeps the option in place but gives it no variable, as the check
  // of flags[3] shows.
  std::shared_ptr<cli::Flag> Clone() const override { return nullptr; }
};

TEST(SetEnvVarTest, PreparesOptionsHooksAndSubcommands) {
  SetEnvVar(nullptr);  // nothing to do

  cli::Command cmd;
  cmd.name = "top";
  cmd.action = [](cli::Context&) { return base::Status::Ok(); };
  cmd.flags = {
      std::make_shared<cli::StringFlag>(cli::FlagInfo{.name = "ca-url", .aliases = {"u"}}),
      std::make_shared<cli::StringFlag>(cli::FlagInfo{.name = "token", .env_vars = {"MY_TOKEN"}}),
      std::make_shared<cli::IntFlag>(cli::FlagInfo{.name = "retries"}),
      std::make_shared<OpaqueFlag>(cli::FlagInfo{.name = "opaque"}),
  };
  // Options are held by shared pointer, so a change made in place would show up for each holder of
  // the definition. Keeping the old pointer lets the checks below tell a replacement from such a
  // change.
  const std::shared_ptr<const cli::Flag> original = cmd.flags[0];
  cli::Command own_hook;
  own_hook.name = "own";
  own_hook.action = cmd.action;
  own_hook.before = [](cli::Context&) { return base::Error("own hook"); };
  cli::Command group;
  group.name = "group";  // no action: no hook
  group.flags = {std::make_shared<cli::DurationFlag>(cli::FlagInfo{.name = "sync-period"})};
  cmd.subcommands = {own_hook, group};

  SetEnvVar(&cmd);
  EXPECT_EQ(getFlagEnvVar(*cmd.flags[0]), "TREL_CA_URL");
  EXPECT_NE(cmd.flags[0], original);  // a copy; the definition is untouched
  EXPECT_TRUE(original->info().env_vars.empty());
  EXPECT_EQ(cmd.flags[0]->Names(), (std::vector<std::string>{"ca-url", "u"}));
  // A variable named in the definition is kept, and no derived TREL_TOKEN takes its place.
  EXPECT_EQ(getFlagEnvVar(*cmd.flags[1]), "MY_TOKEN");
  EXPECT_EQ(getFlagEnvVar(*cmd.flags[2]), "TREL_RETRIES");
  EXPECT_EQ(getFlagEnvVar(*cmd.flags[3]), "");
  EXPECT_TRUE(static_cast<bool>(cmd.before));

  ASSERT_EQ(cmd.subcommands.size(), 2u);
  EXPECT_TRUE(static_cast<bool>(cmd.subcommands[0].before));
  EXPECT_FALSE(static_cast<bool>(cmd.subcommands[1].before));
  // Preparation goes down into the group although it has no action: its option gets a variable
  // even where no hook is installed.
  EXPECT_EQ(getFlagEnvVar(*cmd.subcommands[1].flags[0]), "TREL_SYNC_PERIOD");
}

// Option values through a prepared command run by the framework, with the
// vintage configuration of a temporary configuration home.
class ApplyTest : public HomeEnvTest {
 protected:
  void SetUp() override {
    HomeEnvTest::SetUp();
    Set("HOME", "/home/u");
    Set("TRELPATH", dir_.path());
    mkdir((dir_.path() + "/config").c_str(), 0755);
  }

  // Writing the file alone is not enough, because GetConfig hands out what LoadVintage last read.
  void WriteConfig(const std::string& json) {
    testing::WriteTestFile(dir_.path() + "/config/defaults.json", json);
    ASSERT_TRUE(State().LoadVintage("").ok());
  }

  // Runs `cmd` (prepared here) as "t <name> args..." and returns the error
  // text, or "" on success.
  std::string Run(cli::Command cmd, std::vector<std::string> args) {
    // Works on the by-value parameter, and options are replaced by copies, so the caller's command
    // stays unprepared and can be run again.
    SetEnvVar(&cmd);
    cli::App app;
    app.name = "t";
    app.commands = {cmd};
    app.out = &out_;
    // Variables are looked up in env_ and not in the process environment, so a TREL_CA_URL set on
    // the machine cannot disturb a case. The returned pointer refers to a string in env_ and holds
    // until that entry changes.
    app.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    // The command name is inserted as one argument, even when it contains a space.
    args.insert(args.begin(), {"t", cmd.name});
    auto r = app.Run(args);
    return r.ok() ? "" : r.error().Text();
  }

  // A command that records its option values.
  cli::Command Recording(std::string name = "run") {
    cli::Command cmd;
    cmd.name = std::move(name);
    cmd.flags = {
        std::make_shared<cli::StringFlag>(cli::FlagInfo{.name = "ca-url", .aliases = {"u"}},
                                          "https://default"),
        std::make_shared<cli::IntFlag>(cli::FlagInfo{.name = "count"}, 7),
        std::make_shared<cli::StringFlag>(
            cli::FlagInfo{.name = "pinned", .env_vars = {kIgnoreEnvVar}}, "keep"),
        std::make_shared<cli::BoolFlag>(cli::FlagInfo{.name = "verbose"}),
        std::make_shared<cli::StringSliceFlag>(cli::FlagInfo{.name = "tag"}),
    };
    cmd.action = [this](cli::Context& ctx) {
      seen_ = ctx.String("ca-url") + " " + ctx.flags().Find("count")->String() + " " +
              ctx.String("pinned") + " " + (ctx.Bool("verbose") ? "v" : "-") + " " +
              ctx.flags().Find("tag")->String();
      return base::Status::Ok();
    };
    return cmd;
  }

  testing::TempDir dir_;
  std::ostringstream out_;
  std::map<std::string, std::string> env_;
  std::string seen_;
};

TEST_F(ApplyTest, PrecedenceCommandLineEnvironmentConfigurationDefault) {
  struct Case {
    const char* config;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"{}", {}, {}, "https://default 7 keep - "},
      {R"({"ca-url": "https://cfg", "count": 3, "verbose": true, "tag": "a"})",
       {},
       {},
       "https://cfg 3 keep v a"},
      {R"({"ca-url": "https://cfg"})",
       {{"TREL_CA_URL", "https://env"}},
       {},
       "https://env 7 keep - "},
      {R"({"ca-url": "https://cfg"})",
       {{"TREL_CA_URL", "https://env"}},
       {"--ca-url", "https://cli"},
       "https://cli 7 keep - "},
      {R"({"ca-url": "https://cfg"})", {}, {"-u", "https://alias"}, "https://alias 7 keep - "},
      // The alias is a key too.
      {R"({"u": "https://by-alias"})", {}, {}, "https://by-alias 7 keep - "},
      // 1000000 arrives as 1e+06, which an integer option rejects silently.
      {R"({"count": 1000000})", {}, {}, "https://default 7 keep - "},
      {R"({"count": 123456})", {{"TREL_COUNT", "9"}}, {}, "https://default 9 keep - "},
      {R"({"count": 123456})", {}, {}, "https://default 123456 keep - "},
      // Never filled from the configuration.
      {R"({"pinned": "cfg"})", {}, {}, "https://default 7 keep - "},
      {R"({"tag": ["a", "b"], "verbose": "maybe"})", {}, {}, "https://default 7 keep - [a b]"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.config);
    env_ = c.env;
    // Cleared so that a run whose action was not reached cannot pass with the values of the case
    // before.
    seen_.clear();
    // Success is expected even where a configured value does not fit its option. "maybe" is no
    // boolean, so verbose stays off, yet the tag from the same file is still taken and shows as
    // "[a b]", the text form of the list.
    EXPECT_EQ(Run(Recording(), c.args), "") << c.config;
    EXPECT_EQ(seen_, c.want) << c.config;
  }
}

TEST_F(ApplyTest, HooksThatApplyNothing) {
  WriteConfig(R"({"ca-url": "https://cfg"})");
  // A command with its own hook keeps it and is not filled.
  cli::Command own = Recording();
  own.before = [](cli::Context&) { return base::Status::Ok(); };
  EXPECT_EQ(Run(own, {}), "");
  EXPECT_EQ(seen_, "https://default 7 keep - ");

  // "no-context" true: the hook returns at once.
  cli::Command no_context = Recording();
  // A BoolTFlag is true unless set otherwise, so merely carrying this option turns the filling off
  // for a command. Passing --no-context=false brings it back.
  no_context.flags.push_back(
      std::make_shared<cli::BoolTFlag>(cli::FlagInfo{.name = "no-context", .hidden = true}));
  EXPECT_EQ(Run(no_context, {}), "");
  EXPECT_EQ(seen_, "https://default 7 keep - ");
  EXPECT_EQ(Run(no_context, {"--no-context=false"}), "");
  EXPECT_EQ(seen_, "https://cfg 7 keep - ");

  // The bootstrap helper, in any case.
  EXPECT_EQ(Run(Recording("CA Bootstrap-Helper"), {}), "");
  EXPECT_EQ(seen_, "https://default 7 keep - ");
}

TEST_F(ApplyTest, ContextsInTheHook) {
  auto dev = std::make_shared<Context>();
  dev->name = "dev";
  dev->authority = "ca";
  dev->profile = "ops";
  // A filled config keeps SetCurrent from calling Load, which would replace it with the content of
  // defaults files that do not exist here.
  dev->config["ca-url"] = "https://dev";
  // Copies the context and not the pointer, so the new ca-url below leaves dev as it was.
  auto prod = std::make_shared<Context>(*dev);
  prod->name = "prod";
  prod->config["ca-url"] = "https://prod";

  cli::Command cmd = Recording();
  cmd.flags.push_back(std::make_shared<cli::StringFlag>(cli::FlagInfo{.name = "context"}));

  // The "context" option makes its context current; an unknown one fails.
  State() = CtxState({{"dev", dev}, {"prod", prod}});
  EXPECT_EQ(Run(cmd, {"--context", "prod"}), "");
  EXPECT_EQ(seen_, "https://prod 7 keep - ");
  // The error from the hook ends the run. An unknown name also clears the current context, which
  // is why dev is then set explicitly.
  EXPECT_EQ(Run(cmd, {"--context", "nope"}), "could not load context 'nope'");

  // A current context is used as it is.
  ASSERT_TRUE(State().SetCurrent("dev").ok());
  EXPECT_EQ(Run(cmd, {}), "");
  EXPECT_EQ(seen_, "https://dev 7 keep - ");

  // The only context is taken without asking, and saved.
  State() = CtxState({{"dev", dev}});
  ::testing::internal::CaptureStderr();
  // The new registry has no current context, so the hook must choose one. Standard error is
  // captured because the choice is announced there.
  EXPECT_EQ(Run(cmd, {}), "");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen_, "https://dev 7 keep - ");
  auto saved = base::ReadFile(CurrentContextFile());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, R"({"context":"dev"})");
}

}  // namespace
}  // namespace trel::confighome
