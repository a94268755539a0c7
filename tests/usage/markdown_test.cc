#include "usage/markdown.h"

#include <gtest/gtest.h>

#include "usage/pages.h"

namespace trel::usage {
namespace {

struct Case {
  std::string in, want;
};

TEST(MarkdownifyTest, HelpDialect) {
  const Case cases[] = {
      {"'''\n$ trel help ssh\n'''", "```shell\n$ trel help ssh\n```"},
      {"'''raw\n**x** <y>\n'''", "```raw\nx <y>\n```"},
      {"The <name> of it", "The `name` of it"},
      {"\\<b\\>", "<b>"},
      {"'''\na*b\n'''", "```shell\na*b\n```"},
      {"'''\n**b**\n'''", "```shell\nb\n```"},
      {"it's", "it's"},
      {"**bold** outside", "**bold** outside"},
      {"a\\\\b", "a\\b"},                  // an escaped backslash is written once
      {"a\\\\\\<b>", "a\\<b`"},            // the third backslash escapes again
      {"end \\", "end "},                  // a final backslash is dropped
      {"line \\\nnext", "line \\\nnext"},  // kept before white space
      {std::string("a\0b", 3), "ab"},
      {"''' not closed", "```shell not closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownify(c.in), c.want) << c.in;
}

TEST(FindSectionEndTest, Offsets) {
  const std::string text = "## NAME\nx\n## OPTIONS\n\n--a\n### Sub\ny\n## MORE\nz\n";
  EXPECT_EQ(findSectionEnd("NAME", text), text.find("## OPTIONS"));
  EXPECT_EQ(findSectionEnd("OPTIONS", text), text.find("### Sub"));  // deeper headings end it too
  EXPECT_EQ(findSectionEnd("MORE", text), text.size());
  EXPECT_EQ(findSectionEnd("NOSUCH", text), std::nullopt);
}

TEST(MoveOptionsSectionTest, Placement) {
  const Case cases[] = {
      // No options: unchanged.
      {"## NAME\nn\n\n## USAGE\nu\n", "## NAME\nn\n\n## USAGE\nu\n"},
      // Already at the end of DESCRIPTION: put back at the same place.
      {"## NAME\nn\n## DESCRIPTION\nd\n## OPTIONS\no\n",
       "## NAME\nn\n## DESCRIPTION\nd\n## OPTIONS\no\n"},
      // Between positional arguments and examples of the description.
      {"## NAME\nn\n## DESCRIPTION\nd\n## POSITIONAL ARGUMENTS\np\n## EXAMPLES\ne\n## OPTIONS\no\n",
       "## NAME\nn\n## DESCRIPTION\nd\n## POSITIONAL ARGUMENTS\np\n## OPTIONS\no\n## "
       "EXAMPLES\ne\n"},
      // After USAGE when there is no description, before the commands.
      {"## NAME\nn\n## USAGE\nu\n## COMMANDS\nc\n## OPTIONS\no\n",
       "## NAME\nn\n## USAGE\nu\n## OPTIONS\no\n## COMMANDS\nc\n"},
      // None of the four sections: appended.
      {"## OPTIONS\no\n## OTHER\nx\n", "## OTHER\nx\n## OPTIONS\no\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(MoveOptionsSection(c.in), c.want) << c.in;
}

TEST(RewriteHelpTest, HeadingsAndDefinitions) {
  const Case cases[] = {
      {"## FOO BAR\n", "## Foo bar\n"},
      {"## POSITIONAL ARGUMENTS", "## Positional arguments"},
      {"### KEEP ME\n", "### KEEP ME\n"},
      {"text ## NOT A HEADING", "text ## NOT A HEADING"},
      {":  the definition  \nnext", "the definition\nnext"},
      {":", ":"},
      {"  **term** more\n  : the definition\n", "- **term** more: the definition\n"},
      {"**term**\n: flush left\n", "**term**\nflush left\n"},
      {"  **a**\n  : one\n  **b**\n  : two", "- **a**: one\n- **b**: two"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteHelp(c.in), c.want) << c.in;
}

TEST(AlignColumnsTest, RunsOfLines) {
  EXPECT_EQ(AlignColumns("--a x\tone\n--bb\ttwo\n\n--c\tthree"),
            "--a x  one\n--bb   two\n\n--c  three");
  EXPECT_EQ(AlignColumns("no tabs\nhere"), "no tabs\nhere");
  EXPECT_EQ(AlignColumns("a\tb\tc\naa\tbb\tc"), "a   b   c\naa  bb  c");
  EXPECT_EQ(AlignColumns("\xc3\xa9\tx\nab\ty"), "\xc3\xa9   x\nab  y");  // widths in characters
}

}  // namespace
}  // namespace trel::usage
