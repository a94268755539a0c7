// Access data documents for the journal's tests, written by the access data
// file's own writer.
#ifndef TREL_TESTS_ACCESSJOURNAL_FIXTURE_H_
#define TREL_TESTS_ACCESSJOURNAL_FIXTURE_H_

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessfile/host_data.h"
#include "accessjournal/snapshot.h"

namespace trel::accessjournal {

// The gid repeats the uid and the single account is marked primary, so a test that needs another
// shape edits the profile it gets back.
inline accessfile::LoginProfile Profile(const std::string& name, uint32_t uid,
                                        std::vector<std::string> groups = {}) {
  accessfile::PosixAccount a;
  a.primary = true;
  a.username = name;
  a.uid = uid;
  a.gid = uid;
  a.home_dir = "/home/" + name;
  a.shell = "/bin/bash";
  a.operating_system = "LINUX";
  a.groups = std::move(groups);
  return accessfile::LoginProfile{name, {a}};
}

// Uses EXPECT because ASSERT returns void, which a function with a result cannot do. After a
// failed read the test is marked failed and goes on with an empty snapshot.
inline Snapshot SnapshotOf(const accessfile::HostData& data) {
  std::istringstream in(accessfile::Marshal(data));
  base::Result<Snapshot> s = Snapshot::Read(in);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(s).value() : Snapshot{};
}

}  // namespace trel::accessjournal

#endif  // TREL_TESTS_ACCESSJOURNAL_FIXTURE_H_
