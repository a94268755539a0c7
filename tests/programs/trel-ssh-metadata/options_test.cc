/*
 * Checks the command line of trel-ssh-metadata: the help text, the defaults, the values accepted
 * and the errors for those refused. Each case builds a new FlagSet and Options, ties them together
 * with RegisterOptions and then calls Parse, which fills the Options. Parse returns nullopt when
 * the arguments were taken and 2 when one was refused, with the reason written to the stream given
 * to the FlagSet. Rules that span two flags are left to CheckOptions, which runs on the Options
 * after a successful Parse.
 */
#include "programs/trel-ssh-metadata/options.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trel::metadata_daemon {
namespace {

TEST(Options, UsageListing) {
  std::ostringstream out;
  cli::flagset::FlagSet set("trel-ssh-metadata", &out);
  Options o;
  RegisterOptions(set, &o);
  // The whole text is compared, so a new flag, a changed default or a reworded description has to
  // be entered here too. Flags are listed by name and not in order of registration. An empty
  // string or a zero duration shows no default, while the id flags do show "(default 0)".
  EXPECT_EQ(set.Usage(),
            "Usage of trel-ssh-metadata:\n"
            "  -access-journal path\n"
            "    \tThe path of the journal of access changes (JSON lines); empty for none. "
            "(default \"/var/log/trel-ssh/access.jsonl\")\n"
            "  -allowed-shells shells\n"
            "    \tThe comma-separated shells served as they are; any other is served as "
            "-shell-fallback. Empty: any absolute path.\n"
            "  -context name\n"
            "    \tThe name of the trel-ca context in which this command should run.\n"
            "  -dry-run\n"
            "    \tRun one sync that writes nothing, print the access changes it would make and "
            "its counts, and exit.\n"
            "  -fallback-homedir template\n"
            "    \tServe this home directory template (%u, %U) in place of a home the lookup "
            "index refuses (a system directory, a local account's home) instead of leaving the "
            "account out; empty: leave it out.\n"
            "  -host-id id\n"
            "    \tThe id of the host. This is taken from the host's certificate and does not "
            "normally need to be specified.\n"
            "  -index-max-age duration\n"
            "    \tStop the name service module serving the lookup index this duration after "
            "the last sync that reached the server; 0 for never.\n"
            "  -max-id id\n"
            "    \tThe highest id (UID and GID) the lookup index serves; 0: UID_MAX and GID_MAX "
            "of /etc/login.defs. (default 0)\n"
            "  -metrics-file path\n"
            "    \tThe path of the Prometheus text file written after each sync (for "
            "node_exporter's textfile collector); the default is written only when its directory "
            "exists; empty for none. (default "
            "\"/var/lib/prometheus/node-exporter/trel-ssh.prom\")\n"
            "  -min-id id\n"
            "    \tThe lowest id (UID and GID) the lookup index serves; 0: UID_MIN and GID_MIN "
            "of /etc/login.defs. (default 0)\n"
            "  -no-renew\n"
            "    \tDo not renew the identity certificate (it is renewed by default once two "
            "thirds of its validity have passed); expiry warnings are still logged.\n"
            "  -nss-file path\n"
            "    \tThe path of the lookup index for the name service module; empty for none. "
            "(default \"/var/lib/trel-ssh/nss.db\")\n"
            "  -override-homedir template\n"
            "    \tServe every home directory as this template (%u: the user name, %U: the "
            "UID); empty: the server's.\n"
            "  -proxy url\n"
            "    \tThe url of the HTTPS proxy.\n"
            "  -shell-fallback shell\n"
            "    \tThe shell served in place of one -allowed-shells does not name. (default "
            "/usr/sbin/nologin)\n"
            "  -state-file path\n"
            "    \tThe path of the state file for monitoring; empty for none. (default "
            "\"/run/trel-ssh-metadata/state.json\")\n"
            "  -sudo-gid gid\n"
            "    \tThe gid of the sudo group. (default 59999)\n"
            "  -sudo-group name\n"
            "    \tThe name of the group the lookup index serves with the sudoers as members; "
            "empty for none. (default \"trel-sudo\")\n"
            "  -sudoers-file path\n"
            "    \tThe path of the sudoers drop-in giving the served sudoers sudo by UID; empty "
            "for none. (default \"/etc/sudoers.d/trel-ssh-sudoers\")\n"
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
  // Read before Parse has run: the defaults have to be in place once RegisterOptions returns, as
  // Parse only changes the flags it is given.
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
  EXPECT_EQ(o.sudoers_file, "/etc/sudoers.d/trel-ssh-sudoers");
  EXPECT_EQ(o.override_homedir, "");
  EXPECT_EQ(o.fallback_homedir, "");
  EXPECT_TRUE(o.allowed_shells.empty());
  EXPECT_EQ(o.shell_fallback, "/usr/sbin/nologin");
  EXPECT_EQ(o.min_id, 0u);
  EXPECT_EQ(o.max_id, 0u);
  // Mixes the accepted spellings: one dash or two, and a value after "=" or as the next argument.
  // Flags such as -no-renew and -version take no value, so the argument after them is read as the
  // next flag. An empty value after "=" is a value too, and it replaces a default that is not
  // empty.
  ASSERT_EQ(set.Parse({"-no-renew",
                       "--sync-period=1.5h",
                       "-sync-file",
                       "/tmp/a.json",
                       "-host-id",
                       "X",
                       "--context",
                       "c",
                       "-proxy=http://p:3128",
                       "-version",
                       "-state-file=",
                       "-sync-splay",
                       "90s",
                       "-nss-file",
                       "/tmp/n.db",
                       "-access-journal=",
                       "-dry-run",
                       "-index-max-age",
                       "168h",
                       "-metrics-file",
                       "/tmp/m.prom"}),
            std::nullopt);
  EXPECT_EQ(o.metrics_file, "/tmp/m.prom");
  // Empty here means that no such file is wanted; it does not bring back the default path.
  EXPECT_EQ(o.state_file, "");
  EXPECT_EQ(o.nss_file, "/tmp/n.db");
  EXPECT_EQ(o.access_journal, "");
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(o.index_max_age, std::chrono::hours(168));
  // From "1.5h": a duration may have a fraction, and 1.5 hours are 90 minutes.
  EXPECT_EQ(o.sync_period, std::chrono::minutes(90));
  EXPECT_EQ(o.sync_splay, std::chrono::seconds(90));
  EXPECT_EQ(o.sync_file, "/tmp/a.json");
  EXPECT_EQ(o.host_id, "X");
  EXPECT_EQ(o.context, "c");
  EXPECT_EQ(o.proxy, "http://p:3128");
  EXPECT_TRUE(o.version);
  EXPECT_TRUE(o.no_renew);
}

// What the lookup index serves: the values taken, and those refused with
// why.
TEST(Options, AdministratorsRules) {
  {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    // 4294967293 is the highest value -max-id takes; the list of refused values below holds the
    // next one, 4294967294.
    ASSERT_EQ(set.Parse({"-override-homedir", "/srv/%u/%U", "-fallback-homedir=/home/%u",
                         "-allowed-shells", "/bin/bash,/bin/zsh", "-shell-fallback", "/bin/false",
                         "-min-id", "5000", "-max-id", "4294967293", "-sudoers-file="}),
              std::nullopt);
    // The template is stored as written. %u and %U are only checked at this point and not filled
    // in, since they stand for the user name and UID of each account.
    EXPECT_EQ(o.override_homedir, "/srv/%u/%U");
    EXPECT_EQ(o.fallback_homedir, "/home/%u");
    EXPECT_EQ(o.allowed_shells, (std::vector<std::string>{"/bin/bash", "/bin/zsh"}));
    EXPECT_EQ(o.shell_fallback, "/bin/false");
    EXPECT_EQ(o.min_id, 5000u);
    EXPECT_EQ(o.max_id, 4294967293u);
    EXPECT_EQ(o.sudoers_file, "");
  }
  // Each pair is the arguments and a part of the error they must give. Home templates must be
  // absolute and use no other % sequence than the ones listed. A comma at the end of
  // -allowed-shells makes an empty last entry, which is refused like any relative path, and a
  // shell with arguments is refused although it starts with a slash.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"-override-homedir", "home/%u"}, "for flag -override-homedir: must be an absolute path"},
      {{"-fallback-homedir", "/home/%d"},
       "for flag -fallback-homedir: unknown %d (only %u, %U and %%)"},
      {{"-allowed-shells", "/bin/bash,zsh"}, "for flag -allowed-shells: not an absolute path: zsh"},
      {{"-allowed-shells", "/bin/bash,"}, "for flag -allowed-shells: not an absolute path: "},
      {{"-shell-fallback", "/bin/sh -c id"}, "for flag -shell-fallback: not an absolute path"},
      {{"-min-id", "x"}, "for flag -min-id: parse error"},
      {{"-max-id", "4294967294"}, "for flag -max-id: parse error"},
  };
  for (const auto& [args, error] : bad) {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    // Value errors are caught while parsing, so CheckOptions is not needed for them.
    EXPECT_EQ(set.Parse(args), 2) << args[0];
    // Only a part of the output is looked for, which leaves whatever else Parse prints around the
    // error out of this test.
    EXPECT_NE(out.str().find(error), std::string::npos) << out.str();
  }
}

TEST(Options, SudoGroup) {
  {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    EXPECT_EQ(o.sudo_group, "trel-sudo");
    EXPECT_EQ(o.sudo_gid, 59999u);
    // An empty group name is accepted and turns the group off. The gid limit is one higher than
    // that of -max-id: 4294967294 is taken here and refused there.
    ASSERT_EQ(set.Parse({"-sudo-group=", "-sudo-gid", "4294967294"}), std::nullopt);
    EXPECT_EQ(o.sudo_group, "");
    EXPECT_EQ(o.sudo_gid, 4294967294u);
  }
  // Just outside the range at both ends, -1 and 4294967295, then a number too large for 32 bits,
  // and text that is not purely digits. A leading space and an empty value are refused as well,
  // not trimmed or read as 0.
  for (const char* bad : {"", "-1", "12a", "4294967295", "4294967296", " 5"}) {
    std::ostringstream out;
    cli::flagset::FlagSet set("trel-ssh-metadata", &out);
    Options o;
    RegisterOptions(set, &o);
    // Joined with "=" so that the empty value and "-1" clearly belong to this flag and cannot be
    // taken for a missing value or another flag.
    EXPECT_EQ(set.Parse({std::string("-sudo-gid=") + bad}), 2) << bad;
    EXPECT_NE(out.str().find("invalid value \"" + std::string(bad) +
                             "\" for flag -sudo-gid: parse error"),
              std::string::npos)
        << out.str();
    // A refused value leaves the default untouched, so no partly read number such as the 12 of
    // "12a" remains in the options.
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
  // The limit itself is allowed: 5m against the default period of 5m0s passes, and 5m0.001s does
  // not. The period compared is the one in effect, so 1h is fine once -sync-period is 1h, and with
  // a period of 0s even 1s is too long. Errors print durations in normal form, so 100000h comes
  // back as 100000h0m0s.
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
    // Parsing succeeds for the refused cases too, since each duration is valid by itself.
    // Comparing them has to wait until both flags are read, which also makes their order on the
    // command line irrelevant.
    ASSERT_EQ(set.Parse(c.args), std::nullopt) << out.str();
    const base::Status s = CheckOptions(o);
    // The error is read only when there is one; success is turned into the empty string that marks
    // an accepted case in the table.
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace trel::metadata_daemon
