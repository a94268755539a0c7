/*
 * Builds a JSON user list in memory, restarting its group generator from a fixed seed on each
 * call, so equal counts give identical bytes.
 */
#include "user_body.h"

#include <fmt/format.h>

namespace trel::bench {

std::string MakeUserBody(int users) {
  std::string out = R"({"posix_users": [)";
  unsigned seed = 1;
  auto next_gid = [&seed] {
    // Unsigned overflow wraps by definition; the low bits cycle quickly, so higher ones are used.
    // The first draw is 16838 % 200 = 38, giving GID 1038.
    seed = seed * 1103515245u + 12345u;
    return 1000 + static_cast<int>((seed >> 16) % 200);
  };
  for (int i = 0; i < users; ++i) {
    if (i > 0) out += ", ";
    int g1 = next_gid();
    int g2 = next_gid();
    // The record's outer brace stays open here, so even-numbered users can still gain a shell and
    // home.
    out += fmt::format(
        R"({{"user": {{"display_name": "User {0}", "given_name": "User", "family_name": "{0}", )"
        R"("active": true, "emails": [{{"email": "u{0}@old.example", "primary": false}}, )"
        R"({{"email": "u{0}@example.com", "primary": true}}], "groups": [)"
        R"({{"posix_groups": [{{"name": "team{1}", "gid": {1}, "managed": true}}, )"
        R"({{"name": "local0", "gid": 100, "managed": false}}]}}, )"
        R"({{"posix_groups": [{{"name": "team{2}", "gid": {2}, "managed": true}}, )"
        R"({{"name": "local1", "gid": 101, "managed": false}}]}}]}}, )"
        R"("username": "user{0}", "uid": {3}, "gid": {3})",
        i, g1, g2, 10000 + i);
    if (i % 2 == 0)
      out += fmt::format(R"(, "shell": "/bin/zsh", "home_dir": "/srv/home/user{}")", i);
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace trel::bench
