#include "metadata/host_data.h"

#include "base/json_writer.h"

namespace trel::metadata {

namespace {

void WriteAccount(base::JsonWriter& w, const PosixAccount& a) {
  w.BeginObject();
  w.Key("primary");
  w.Bool(a.primary);
  w.Key("username");
  w.String(a.username);
  w.Key("uid");
  w.Uint(a.uid);
  w.Key("gid");
  w.Uint(a.gid);
  w.Key("homeDirectory");
  w.String(a.home_dir);
  w.Key("shell");
  w.String(a.shell);
  w.Key("operatingSystemType");
  w.String(a.operating_system);
  if (!a.email.empty()) {
    w.Key("email");
    w.String(a.email);
  }
  if (!a.groups.empty()) {
    w.Key("groups");
    w.BeginArray();
    for (const std::string& g : a.groups) w.String(g);
    w.EndArray();
  }
  w.EndObject();
}

void WriteProfiles(base::JsonWriter& w, const std::vector<LoginProfile>& profiles) {
  w.BeginArray();
  for (const LoginProfile& p : profiles) {
    w.BeginObject();
    w.Key("name");
    w.String(p.name);
    w.Key("posixAccounts");
    w.BeginArray();
    for (const PosixAccount& a : p.posix_accounts) WriteAccount(w, a);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string Marshal(const HostData& data) {
  base::JsonWriter w;
  // Roughly the size of one account, to spare most reallocations.
  w.Reserve(256 * (data.users.size() + data.sudoers.size() + 1));
  w.BeginObject();
  w.Key("loginProfiles");
  WriteProfiles(w, data.users);
  w.Key("sudoers");
  WriteProfiles(w, data.sudoers);
  w.Key("groups");
  if (data.groups) {
    w.BeginArray();
    for (const Group& g : *data.groups) {
      w.BeginObject();
      w.Key("name");
      w.String(g.name);
      w.Key("gid");
      w.Uint(g.gid);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace trel::metadata
