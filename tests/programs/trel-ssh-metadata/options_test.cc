#include "programs/trel-ssh-metadata/options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trel::metadata_daemon {
namespace {

TEST(Options, UsageListing) {
  std::ostringstream out;
  cli::flagset::FlagSet set("trel-ssh-metadata", &out);
  Options o;
  RegisterOptions(set, &o);
  EXPECT_EQ(set.Usage(),
            "Usage of trel-ssh-metadata:\n"
            "  -access-journal path\n"
            "    \tThe path of the journal of access changes (JSON lines); empty for none. "
            "(default \"/var/log/trel-ssh/access.jsonl\")\n"
            "  -context name\n"
            "    \tThe name of the trel-ca context in which this command should run.\n"
            "  -dry-run\n"
            "    \tRun one sync that writes nothing, print the access changes it would make and "
            "its counts, and exit.\n"
            "  -host-id id\n"
            "    \tThe id of the host. This is taken from the host's certificate and does not "
            "normally need to be specified.\n"
            "  -index-max-age duration\n"
            "    \tStop the name service module serving the lookup index this duration after "
            "the last sync that reached the server; 0 for never.\n"
            "  -metrics-file path\n"
            "    \tThe path of the Prometheus text file written after each sync (for "
            "node_exporter's textfile collector); the default is written only when its directory "
            "exists; empty for none. (default "
            "\"/var/lib/prometheus/node-exporter/trel-ssh.prom\")\n"
            "  -no-renew\n"
            "    \tDo not renew the identity certificate (it is renewed by default once two "
            "thirds of its validity have passed); expiry warnings are still logged.\n"
            "  -nss-file path\n"
            "    \tThe path of the lookup index for the name service module; empty for none. "
            "(default \"/var/lib/trel-ssh/nss.db\")\n"
            "  -proxy url\n"
            "    \tThe url of the HTTPS proxy.\n"
            "  -state-file path\n"
            "    \tThe path of the state file for monitoring; empty for none. (default "
            "\"/run/trel-ssh-metadata/state.json\")\n"
            "  -sudo-gid gid\n"
            "    \tThe gid of the sudo group. (default 59999)\n"
            "  -sudo-group name\n"
            "    \tThe name of the group the lookup index serves with the sudoers as members; "
            "empty for none. (default \"trel-sudo\")\n"
            "  -sync-file path\n"
            "    \tThe path to the cache file. (default \"/etc/trel-ssh-acl.json\")\n"
            "  -sync-period period\n"
            "    \tThe period between data sync as a duration. (default 5m0s)\n"
            "  -sync-splay duration\n"
            "    \tMove the scheduled syncs by an offset below this duration, derived from the "
            "host ID, so that hosts started together do not sync together; 0 for none.\n"
            "  -version\n"
            "    \tDisplay the current version.\n");
}

TEST(Options, DefaultsAndValues) {
  std::ostringstream out;
  cli::flagset::FlagSet set("trel-ssh-metadata", &out);
  Options o;
  RegisterOptions(set, &o);
  EXPECT_EQ(o.sync_period, std::chrono::minutes(5));
  EXPECT_EQ(o.sync_splay, std::chrono::seconds(0));
  EXPECT_EQ(o.sync_file, "/etc/trel-ssh-acl.json");
  EXPECT_EQ(o.state_file, "/run/trel-ssh-metadata/state.json");
  EXPECT_EQ(o.nss_file, "/var/lib/trel-ssh/nss.db");
  EXPECT_FALSE(o.no_renew);
  EXPECT_EQ(o.access_journal, "/var/log/trel-ssh/access.jsonl");
  EXPECT_FALSE(o.dry_run);
  EXPECT_EQ(o.index_max_age, std::chrono::seconds(0));
  EXPECT_EQ(o.metrics_file, "/var/lib/prometheus/node-exporter/trel-ssh.prom");
  ASSERT_EQ(set.Parse({"-no-renew", "--sync-period=1.5h", "-sync-file", "/tmp/a.json", "-host-id",
                       "X", "--context", "c", "-proxy=http://p:3128", "-version",
                       "-state-file=", "-sync-splay", "90s", "-nss-file", "/tmp/n.db",
                       "-access-journal=", "-dry-run", "-index-max-age", "168h", "-metrics-file",
                       "/tmp/m.prom"}),
            std::nullopt);
  EXPECT_EQ(o.metrics_file, "/tmp/m.prom");
  EXPECT_EQ(o.state_file, "");
  EXPECT_EQ(o.nss_file, "/tmp/n.db");
  EXPECT_EQ(o.access_journal, "");
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(o.index_max_age, std::chrono::hours(168));
  EXPECT_EQ(o.sync_period, std::chrono::minutes(90));
  EXPECT_EQ(o.sync_splay, std::chrono::seconds(90));
  EXPECT_EQ(o.sync_file, "/tmp/a.json");
  EXPECT_EQ(o.host_id, "X");
  EXPECT_EQ(o.context, "c");
  EXPECT_EQ(o.proxy, "http://p:3128");
  EXPECT_TRUE(o.version);
  EXPECT_TRUE(o.no_renew);
}

TEST(Options, SudoGroup) {
  {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    EXPECT_EQ(o.sudo_group, "trel-sudo");
    EXPECT_EQ(o.sudo_gid, 59999u);
    ASSERT_EQ(set.Parse({"-sudo-group=", "-sudo-gid", "4294967294"}), std::nullopt);
    EXPECT_EQ(o.sudo_group, "");
    EXPECT_EQ(o.sudo_gid, 4294967294u);
  }
  for (const char* bad : {"", "-1", "12a", "4294967295", "4294967296", " 5"}) {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    EXPECT_EQ(set.Parse({std::string("-sudo-gid=") + bad}), 2) << bad;
    EXPECT_NE(out.str().find("invalid value \"" + std::string(bad) +
                             "\" for flag -sudo-gid: parse error"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(o.sudo_gid, 59999u) << bad;
  }
}

// The splay is at most the period: a longer one would take a host's
// scheduled syncs further apart than the period (2562047h is 292 years).
TEST(Options, SplayIsAtMostThePeriod) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{"-sync-splay", "5m"}, ""},
      {{"-sync-splay", "4m59s"}, ""},
      {{"-sync-period", "1h", "-sync-splay", "1h"}, ""},
      {{"-sync-splay", "-1s"}, "error parsing sync-splay: negative duration -1s"},
      {{"-sync-splay", "5m0.001s"},
       "error parsing sync-splay: 5m0.001s is longer than the sync-period 5m0s"},
      {{"-sync-splay", "2562047h"},
       "error parsing sync-splay: 2562047h0m0s is longer than the sync-period 5m0s"},
      {{"-sync-period", "10s", "-sync-splay", "100000h"},
       "error parsing sync-splay: 100000h0m0s is longer than the sync-period 10s"},
      {{"-sync-period", "0s", "-sync-splay", "1s"},
       "error parsing sync-splay: 1s is longer than the sync-period 0s"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    ASSERT_EQ(set.Parse(c.args), std::nullopt) << out.str();
    const base::Status s = CheckOptions(o);
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace trel::metadata_daemon
