// The keys and certificates made once per test run by the openssl and
// ssh-keygen commands (support/make_keys.sh, the ctest fixture test_keys),
// for test binaries added with trel_add_test(... KEYS). They are shared by
// every test process of the run: read them, never write beside them.
#ifndef TREL_TESTS_SUPPORT_TEST_KEYS_H_
#define TREL_TESTS_SUPPORT_TEST_KEYS_H_

#include <unistd.h>

#include <string>

#ifndef TREL_TEST_KEYS_DIR
#error "a test that reads the run's keys is added with trel_add_test(... KEYS)"
#endif

namespace trel::testing {

// The path of one of the run's key files ("ec.pem").
inline std::string TestKeyPath(const std::string& name) {
  return std::string(TREL_TEST_KEYS_DIR) + "/" + name;
}

// True when make_keys.sh has made every file (it writes "complete" last).
// False when the test binary runs outside ctest before any run made them.
inline bool TestKeysMade() { return ::access(TestKeyPath("complete").c_str(), F_OK) == 0; }

// Where the keys come from, for the message of a test that finds none.
inline constexpr const char* kNoTestKeys = "no keys in " TREL_TEST_KEYS_DIR
                                           ": run the tests through ctest, whose fixture test_keys "
                                           "makes them (tests/support/make_keys.sh)";

}  // namespace trel::testing

#endif  // TREL_TESTS_SUPPORT_TEST_KEYS_H_
