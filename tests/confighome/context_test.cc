/*
 * Exercises named contexts: validating one, deriving its paths, loading its configuration and
 * making it current through the registry behind State(). A context joins an authority directory
 * and a profile directory under the base, and Load merges the defaults file of each into config.
 * While a context is current, the general path functions lead into its authority directory, but
 * the current-context file stays at the base. Tests install their contexts by assigning a new
 * CtxState.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "confighome/confighome.h"
#include "home_env.h"
#include "support/test_certs.h"

namespace trel::confighome {
namespace {

// Leaves config empty, so SetCurrent will go through Load for such a context.
std::shared_ptr<Context> MakeContext(std::string name, std::string authority, std::string profile) {
  auto ctx = std::make_shared<Context>();
  ctx->name = std::move(name);
  ctx->authority = std::move(authority);
  ctx->profile = std::move(profile);
  return ctx;
}

// The authority is checked before the profile, so a context that lacks both reports only the
// authority.
TEST(ContextValidate, MessagesInOrder) {
  constexpr char kHint[] = "; check your $TRELPATH/contexts.json file";
  struct Case {
    const char* authority;
    const char* profile;
    std::string want;  // empty: valid
  } cases[] = {
      {"", "", std::string("context cannot have an empty authority value") + kHint},
      {"", "p", std::string("context cannot have an empty authority value") + kHint},
      {"a", "", std::string("context cannot have an empty profile value") + kHint},
      {"a", "p", ""},
  };
  for (const auto& c : cases) {
    auto ctx = MakeContext("n", c.authority, c.profile);
    auto st = ValidateContext(ctx.get());
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  // A null context comes back as an ordinary error with the same hint as the field errors.
  auto nil = ValidateContext(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), std::string("context cannot be nil") + kHint);
}

// A configuration home in a temporary directory, named by TRELPATH.
class ContextTest : public HomeEnvTest {
 protected:
  void SetUp() override {
    HomeEnvTest::SetUp();
    Set("HOME", "/home/u");
    Set("TRELPATH", dir_.path());
  }
  // Writes BASE/<rel>/config/defaults.json.
  void WriteDefaults(const std::string& rel, const std::string& json) {
    std::string d = dir_.path();
    // Splits at the first slash: "authorities/ca" gives "authorities", "ca" and "config". Each
    // level is created in turn, because mkdir makes one level at a time. A directory that exists
    // merely makes mkdir fail, which is ignored, so the helper can be called again for the same
    // rel.
    for (const std::string& part :
         {rel.substr(0, rel.find('/')), rel.substr(rel.find('/') + 1), std::string("config")}) {
      d += "/" + part;
      mkdir(d.c_str(), 0755);
    }
    testing::WriteTestFile(d + "/defaults.json", json);
  }

  // As a member it is built before SetUp runs, so its path is ready for TRELPATH.
  testing::TempDir dir_;
};

TEST_F(ContextTest, PathsOfAContext) {
  auto ctx = MakeContext("dev", "ca.example", "ops");
  EXPECT_EQ(ctx->Path(), dir_.path() + "/authorities/ca.example");
  EXPECT_EQ(ctx->ProfilePath(), dir_.path() + "/profiles/ops");
  EXPECT_EQ(ctx->DefaultsFile(), dir_.path() + "/authorities/ca.example/config/defaults.json");
  EXPECT_EQ(ctx->ProfileDefaultsFile(), dir_.path() + "/profiles/ops/config/defaults.json");
}

TEST_F(ContextTest, CurrentContextMovesThePathsButNotTheCurrentContextFile) {
  State() = CtxState({{"dev", MakeContext("dev", "ca.example", "ops")}});
  ASSERT_TRUE(State().SetCurrent("dev").ok());  // no defaults files: empty configuration
  const std::string authority = dir_.path() + "/authorities/ca.example";
  EXPECT_EQ(Path(), authority);
  EXPECT_EQ(DefaultsFile(), authority + "/config/defaults.json");
  EXPECT_EQ(IdentityFile(), authority + "/config/identity.json");
  EXPECT_EQ(IdentityPath(), authority + "/identity");
  EXPECT_EQ(CurrentContextFile(), dir_.path() + "/current-context.json");
}

TEST_F(ContextTest, UnknownNameFailsAndClearsTheCurrentContext) {
  State() = CtxState({{"dev", MakeContext("dev", "ca.example", "ops")}});
  ASSERT_TRUE(State().SetCurrent("dev").ok());
  ASSERT_NE(State().current(), nullptr);

  // Guards against a failed switch leaving dev in force, which would keep the paths pointing into
  // its authority directory.
  auto st = State().SetCurrent("prod");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not load context 'prod'");
  EXPECT_EQ(State().current(), nullptr);
  EXPECT_EQ(DefaultsFile(), dir_.path() + "/config/defaults.json");  // vintage again
}

TEST_F(ContextTest, TheProcessRegistryIsEmpty) {
  EXPECT_TRUE(State().contexts().empty());
  auto st = State().SetCurrent("dev");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not load context 'dev'");
}

// The authority's file is read first and the profile's second, so "b" ends as "y" while "a"
// survives. Each reserved key stands in the other part's file here, which shows that both names
// are refused in either role. Of the four distinct keys, two remain.
TEST_F(ContextTest, LoadMergesProfileOverAuthorityAndDropsReservedKeys) {
  WriteDefaults("authorities/ca", R"({"a": 1, "b": "x", "profile": "p"})");
  WriteDefaults("profiles/ops", R"({"b": "y", "authority": "z"})");
  auto ctx = MakeContext("dev", "ca", "ops");
  ::testing::internal::CaptureStderr();
  auto st = ctx->Load();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(ctx->config.size(), 2u);
  EXPECT_EQ(ctx->config["a"], 1);
  EXPECT_EQ(ctx->config["b"], "y");
  EXPECT_EQ(err,
            "cannot set 'profile' attribute in config files\n"
            "cannot set 'authority' attribute in config files\n");
}

TEST_F(ContextTest, LoadReplacesTheConfiguration) {
  auto ctx = MakeContext("dev", "ca", "ops");
  ctx->config["stale"] = true;
  // Success together with an empty map shows that old keys are dropped even when there is nothing
  // to read.
  ASSERT_TRUE(ctx->Load().ok());  // neither file exists
  EXPECT_TRUE(ctx->config.empty());
}

TEST_F(ContextTest, LoadFailures) {
  auto ctx = MakeContext("dev", "ca", "ops");

  WriteDefaults("authorities/ca", "{\"a\": ");
  auto truncated = ctx->Load();
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().Text(),
            "error parsing " + ctx->DefaultsFile() + ": unexpected end of JSON input");

  // The authority's file is valid now, so the error has to name the profile's file.
  WriteDefaults("authorities/ca", R"({"a": 1})");
  WriteDefaults("profiles/ops", "[1]");
  auto not_object = ctx->Load();
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().Text(),
            "error parsing " + ctx->ProfileDefaultsFile() + ": expected a JSON object, got array");
  EXPECT_EQ(ctx->config["a"], 1);  // what the first file gave stays

  // A directory in the file's place can be opened but not read, which reaches the read error
  // whatever the user's permissions. The file must go first, since mkdir fails on a name already
  // taken.
  std::remove(ctx->ProfileDefaultsFile().c_str());
  ASSERT_EQ(mkdir(ctx->ProfileDefaultsFile().c_str(), 0755), 0);
  auto unreadable = ctx->Load();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Text(),
            "read " + ctx->ProfileDefaultsFile() + " failed: is a directory");
}

TEST_F(ContextTest, SetCurrentLoadsAnEmptyConfigurationAndKeepsTheContextOnFailure) {
  WriteDefaults("authorities/ca", "not json");
  auto ctx = MakeContext("dev", "ca", "ops");
  State() = CtxState({{"dev", ctx}});
  auto st = State().SetCurrent("dev");
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().Text().rfind("error parsing ", 0), 0u);
  // Unlike an unknown name, a failed load leaves the chosen context current. Its config is still
  // empty, so the next SetCurrent reads the files again and succeeds once they are valid.
  EXPECT_EQ(State().current(), ctx.get());

  WriteDefaults("authorities/ca", R"({"ca-url": "https://h"})");
  ASSERT_TRUE(State().SetCurrent("dev").ok());
  EXPECT_EQ(ctx->config["ca-url"], "https://h");

  // A filled configuration is not read again.
  WriteDefaults("authorities/ca", "not json");
  EXPECT_TRUE(State().SetCurrent("dev").ok());
}

}  // namespace
}  // namespace trel::confighome
