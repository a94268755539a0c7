// A fixture that gives each test a fresh configuration home: HOME and
// TRELPATH are saved and restored around the test, and the one-time
// resolution of the directories is undone before and after it.
#ifndef TREL_TESTS_CONFIGHOME_HOME_ENV_H_
#define TREL_TESTS_CONFIGHOME_HOME_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "confighome/confighome.h"

namespace trel::confighome {

class HomeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = Get("HOME");
    saved_trelpath_ = Get("TRELPATH");
    ResetForTesting();
  }
  void TearDown() override {
    Set("HOME", saved_home_);
    Set("TRELPATH", saved_trelpath_);
    ResetForTesting();
  }

  // Sets (or, for nullopt, unsets) an environment variable.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_trelpath_;
};

}  // namespace trel::confighome

#endif  // TREL_TESTS_CONFIGHOME_HOME_ENV_H_
