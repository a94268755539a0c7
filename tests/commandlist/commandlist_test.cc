/*
 * Follows the process-wide command list from start-up to registration: Init builds a list that
 * holds only the help command, RegisterCommand adds to its end, and Retrieve shows the result. The
 * steps share that one list, so their order matters.
 */
#include "commandlist/commandlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace trel::commandlist {
namespace {

TEST(CommandRegistryTest, StartUpThenVersion) {
  // Set beforehand, so that the check after Init proves a removal and not mere absence.
  ASSERT_EQ(::setenv("TREL_IGNORE_ENV_VAR", "x", 1), 0);
  Init();
  EXPECT_EQ(::getenv("TREL_IGNORE_ENV_VAR"), nullptr);
  ASSERT_EQ(Retrieve().size(), 1u);
  // A copy, so the later check of help.before does not depend on what registration does to the
  // list.
  const cli::Command help = Retrieve()[0];
  EXPECT_EQ(help.name, "help");
  EXPECT_EQ(help.aliases, std::vector<std::string>{"h"});
  ASSERT_EQ(help.flags.size(), 4u);
  for (const auto& f : help.flags) EXPECT_TRUE(f->info().env_vars.empty()) << f->name();

  RegisterCommand(VersionCommand());
  ASSERT_EQ(Retrieve().size(), 2u);
  const cli::Command& version = Retrieve()[1];
  EXPECT_EQ(version.name, "version");
  EXPECT_EQ(version.usage, "display the current version of the cli");
  ASSERT_EQ(version.flags.size(), 1u);
  EXPECT_EQ(version.flags[0]->name(), "no-context");
  EXPECT_TRUE(version.flags[0]->info().hidden);
  // Filed through SetEnvVar: an environment variable and the configuration hook.
  EXPECT_EQ(version.flags[0]->info().env_vars, std::vector<std::string>{"TREL_NO_CONTEXT"});
  EXPECT_TRUE(version.before);
  EXPECT_FALSE(help.before);

  // Start-up again begins a fresh list.
  Init();
  EXPECT_EQ(Retrieve().size(), 1u);
}

}  // namespace
}  // namespace trel::commandlist
