/*
 * Hands small HTML pages to a Report and checks the sections it gathers and the JSON it writes. On
 * a page that begins with an h2, that heading becomes a top section and the later ones go beneath
 * it; further pages given to the same Report add top sections of their own.
 */
#include "usage/report.h"

#include <gtest/gtest.h>

namespace trel::usage {
namespace {

TEST(ReportTest, SectionsOfOnePage) {
  Report report;
  ASSERT_TRUE(
      report
          .Process("app cmd",
                   "<h2>Name</h2>\n<p><strong>app cmd</strong> \u2013 does &lt;it&gt;</p>\n"
                   "<h2>Usage</h2>\n<pre><code>a\nb\n</code></pre>\n<p>\"q\" &amp; 'x'</p>\n"
                   "<h2>Empty</h2>\n")
          .ok());
  ASSERT_EQ(report.sections().size(), 1u);
  const Section& top = report.sections()[0];
  EXPECT_EQ(top.command, "app cmd");
  EXPECT_EQ(top.name, "Name");
  EXPECT_EQ(top.text, "app cmd \u2013 does &lt;it&gt;");
  // Words are split at white space, so the dash counts as one: app, cmd, the dash, does and the
  // bracketed it.
  EXPECT_EQ(top.words, 5);
  EXPECT_EQ(top.lines, 1);
  ASSERT_EQ(top.sections.size(), 2u);
  EXPECT_EQ(top.sections[0].name, "Usage");
  // The paragraph is joined to the code with a space in place of the code's last line break, which
  // leaves one break and so two lines. Plain quotes come out as numeric entities.
  EXPECT_EQ(top.sections[0].text, "a\nb &#34;q&#34; &amp; &#39;x&#39;");
  EXPECT_EQ(top.sections[0].lines, 2);
  EXPECT_EQ(top.sections[1].name, "Empty");
  EXPECT_EQ(top.sections[1].text, "");
  EXPECT_EQ(top.sections[1].words, 0);
}

TEST(ReportTest, PageWithoutLeadingHeadingAddsNothing) {
  Report report;
  ASSERT_TRUE(report.Process("x", "<p>intro</p>\n<h2>Name</h2>\n").ok());
  // Text ahead of the first heading leaves out the whole page, the Name heading included, yet
  // Process succeeds. With no sections, the JSON has null and not an empty list.
  EXPECT_TRUE(report.sections().empty());
  EXPECT_EQ(report.Json(), "{\n  \"report\": null\n}");
}

TEST(ReportTest, JsonForm) {
  Report report;
  ASSERT_TRUE(
      report.Process("a", "<h2>Name</h2><p>x &lt;y&gt; &amp;</p><h2>Two</h2><p>z</p>").ok());
  ASSERT_TRUE(report.Process("b", "<h2>Only</h2><p>w</p>").ok());
  EXPECT_EQ(report.Json(), R"({
  "report": [
    {
      "command": "a",
      "name": "Name",
      "text": "x \u0026lt;y\u0026gt; \u0026amp;",
      "words": 3,
      "lines": 1,
      "sections": [
        {
          "command": "a",
          "name": "Two",
          "text": "z",
          "words": 1,
          "lines": 1,
          "sections": null
        }
      ]
    },
    {
      "command": "b",
      "name": "Only",
      "text": "w",
      "words": 1,
      "lines": 1,
      "sections": null
    }
  ]
})");
}

}  // namespace
}  // namespace trel::usage
