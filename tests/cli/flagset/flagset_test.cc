/*
 * Exercises a flag set that writes parsed options straight into caller-owned variables and prints
 * errors and help to a given stream. Parse returns no value when the program should go on, or an
 * exit status when it should end: 2 after an error, 0 after help. Most tests build a fresh
 * Options, parse one argument list, then compare the fields, the leftover arguments and the
 * printed text.
 */
#include "cli/flagset/flagset.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trel::cli::flagset {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The option set of a small daemon, parsed into plain fields.
struct Options {
  std::ostringstream out;
  // Takes the address of out, so out must stay declared above it: members are built in declaration
  // order and destroyed in reverse.
  FlagSet set{"prog", &out};
  base::Duration period;
  std::string file;
  std::string id;
  bool version = false;

  // The set keeps pointers to this object's fields, so an Options must be used where it was built.
  // Moving it would leave the set writing to the old fields.
  Options() {
    set.Duration("period", &period, minutes(5), "The `period` between runs.");
    set.String("file", &file, "/etc/x.json", "The `path` to the file.");
    set.String("id", &id, "", "The id of the host.");
    set.Bool("version", &version, false, "Display the current version.");
  }
};

// Options are listed by name, not in the order they were registered. An empty string or false
// default is left out, and an option without a back-quoted word shows its type, as in "-id
// string".
constexpr char kListing[] =
    "Usage of prog:\n"
    "  -file path\n"
    "    \tThe path to the file. (default \"/etc/x.json\")\n"
    "  -id string\n"
    "    \tThe id of the host.\n"
    "  -period period\n"
    "    \tThe period between runs. (default 5m0s)\n"
    "  -version\n"
    "    \tDisplay the current version.\n";

TEST(FlagSet, DefaultsHoldWithoutArguments) {
  Options o;
  EXPECT_EQ(o.set.Parse({}), std::nullopt);
  EXPECT_EQ(o.period, minutes(5));
  EXPECT_EQ(o.file, "/etc/x.json");
  EXPECT_EQ(o.id, "");
  EXPECT_FALSE(o.version);
  EXPECT_EQ(o.out.str(), "");
}

TEST(FlagSet, AcceptsEveryOptionSpelling) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    base::Duration period;
    bool version;
    std::vector<std::string> rest;
  };
  // A bool takes a value only after "=", so "-version false" sets true and leaves "false" as an
  // argument. A string option takes the next argument even if it starts with a dash. Each row
  // needs at least one argument, since the failure messages read args[0].
  const Case cases[] = {
      {{"-file", "/a"}, "/a", minutes(5), false, {}},
      {{"--file", "/a"}, "/a", minutes(5), false, {}},
      {{"-file=/a"}, "/a", minutes(5), false, {}},
      {{"--file=/a=b"}, "/a=b", minutes(5), false, {}},
      {{"-file="}, "", minutes(5), false, {}},
      {{"-file", "-period"}, "-period", minutes(5), false, {}},
      {{"-period", "90s"}, "/etc/x.json", seconds(90), false, {}},
      {{"-period=2h45m"}, "/etc/x.json", minutes(165), false, {}},
      {{"-period", "0"}, "/etc/x.json", seconds(0), false, {}},
      {{"-version"}, "/etc/x.json", minutes(5), true, {}},
      {{"--version=true"}, "/etc/x.json", minutes(5), true, {}},
      {{"-version", "-version=false"}, "/etc/x.json", minutes(5), false, {}},
      {{"-version=T"}, "/etc/x.json", minutes(5), true, {}},
      {{"-version", "false"}, "/etc/x.json", minutes(5), true, {"false"}},
      {{"-file", "/a", "-file", "/b"}, "/b", minutes(5), false, {}},
      {{"rest", "-file", "/a"}, "/etc/x.json", minutes(5), false, {"rest", "-file", "/a"}},
      {{"-file", "/a", "--", "-version"}, "/a", minutes(5), false, {"-version"}},
      {{"-", "-version"}, "/etc/x.json", minutes(5), false, {"-", "-version"}},
  };
  for (const auto& c : cases) {
    Options o;
    ASSERT_EQ(o.set.Parse(c.args), std::nullopt) << c.args[0] << ": " << o.out.str();
    EXPECT_EQ(o.file, c.file) << c.args[0];
    EXPECT_EQ(o.period, c.period) << c.args[0];
    EXPECT_EQ(o.version, c.version) << c.args[0];
    EXPECT_EQ(o.set.args(), c.rest) << c.args[0];
  }
}

TEST(FlagSet, ErrorsPrintMessageAndUsageAndEndWithStatusTwo) {
  // Unknown names are reported with one dash however they were typed, while bad syntax is quoted
  // as given. "5" fails because a duration needs a unit; only "0" passes without one in the table
  // above.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-file"}, "flag needs an argument: -file"},
      {{"---file"}, "bad flag syntax: ---file"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-period", "5"}, "invalid value \"5\" for flag -period: parse error"},
      {{"-period=abc"}, "invalid value \"abc\" for flag -period: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
  };
  for (const auto& [args, message] : cases) {
    Options o;
    EXPECT_EQ(o.set.Parse(args), 2) << args[0];
    // Full equality also proves that the message comes first, appears once, and is followed by the
    // whole listing.
    EXPECT_EQ(o.out.str(), message + "\n" + kListing) << args[0];
  }
}

TEST(FlagSet, FuncOptionsSeeEveryOccurrenceAndReportTheirErrors) {
  std::ostringstream out;
  FlagSet set("prog", &out);
  std::vector<std::string> seen;
  set.Func("tag", "A `tag`, repeatable.", [&seen](std::string_view v) -> base::Status {
    // The callback's error text becomes the end of the printed message, after the option's name
    // and value.
    if (v.empty()) return base::Error("empty tag");
    seen.emplace_back(v);
    return base::Status::Ok();
  });
  EXPECT_EQ(set.Parse({"-tag", "a", "--tag=b", "rest"}), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.args(), (std::vector<std::string>{"rest"}));

  EXPECT_EQ(set.Parse({"-tag="}), 2);
  // Cuts the output at the first newline to compare the message alone. It also shows that the
  // successful Parse before it printed nothing.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            "invalid value \"\" for flag -tag: empty tag");
  EXPECT_NE(out.str().find("  -tag tag\n    \tA tag, repeatable.\n"), std::string::npos);
}

TEST(FlagSet, HelpPrintsTheListingAndEndsWithStatusZero) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Options o;
    // Parsing ends at the help option: had "-nope" been reached, the status would be 2.
    EXPECT_EQ(o.set.Parse({"-file", "/a", arg, "-nope"}), 0) << arg;
    // The listing still shows /etc/x.json although "-file /a" was already applied, so it prints
    // registered defaults, not current values.
    EXPECT_EQ(o.out.str(), kListing) << arg;
  }
}

TEST(FlagSet, ListingShortNamesAndMultiLineTexts) {
  std::ostringstream out;
  FlagSet set("p", &out);
  bool b;
  std::string s;
  set.Bool("v", &b, true, "Verbose.");
  set.String("x", &s, "a\"b", "Line one.\nLine `two`.");
  // A one-letter option without a placeholder keeps its text on the same line; others start a new
  // one. Each line of a longer text gets the same indent, the placeholder may come from a later
  // line, and quotes inside a default are escaped.
  EXPECT_EQ(set.Defaults(),
            "  -v\tVerbose. (default true)\n"
            "  -x two\n"
            "    \tLine one.\n"
            "    \tLine two. (default \"a\\\"b\")\n");
}

}  // namespace
}  // namespace trel::cli::flagset
