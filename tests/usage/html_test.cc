/*
 * Feeds small pieces of Markdown to RenderHTML and looks for an expected fragment in the HTML that
 * comes back. The first test covers the features of the dialect, such as tables, fences, links,
 * definition lists and typographic characters; the second covers the places where two hyphens stay
 * or turn into a dash. Rows are rendered independently, and the markup around the fragment is left
 * open.
 */
#include "usage/html.h"

#include <gtest/gtest.h>

namespace trel::usage {
namespace {

struct Case {
  std::string markdown;
  std::string want;  // expected inside the output
};

TEST(RenderHTMLTest, Features) {
  // Code is left as typed: the shell fence keeps its two hyphens and the code span its 1/2, while
  // both change in running text. 11/22 has 1/2 in its middle and stays, because a fraction is
  // replaced only where it stands alone.
  const Case cases[] = {
      {"| A | B |\n|---|---|\n| 1 | 2 |\n", "<td>1</td>"},
      {"```raw\nx\n```\n", "<pre><code class=\"language-raw\">x\n</code></pre>"},
      {"```shell\n$ a -- b\n```\n", "<code class=\"language-shell\">$ a -- b\n"},
      {"see https://example.com/x now",
       "<a href=\"https://example.com/x\">https://example.com/x</a>"},
      {"~~gone~~", "<del>gone</del>"},
      {"a -- b --- c", "a \u2013 b \u2014 c"},
      {"\"quoted\"", "\u201cquoted\u201d"},
      {"1/2 cup, 3/4 and 1/4", "\u00bd cup, \u00be and \u00bc"},
      {"11/22 and `1/2`", "11/22 and <code>1/2</code>"},
      {"line\\\nbreak", "line<br />\nbreak"},
      {"a\n\n---\n", "<hr />"},
      {"## Title {#my-id}\n", "<h2 id=\"my-id\">Title</h2>"},
      {"#NoHeading", "<p>#NoHeading</p>"},
      {"Term\n: its definition\n", "<dl>\n<dt>Term</dt>\n<dd>its definition</dd>\n</dl>"},
      {"<script>x</script>", "<!-- raw HTML omitted -->"},
  };
  for (const Case& c : cases) {
    const std::string html = RenderHTML(c.markdown);
    // A row that fails does not stop the loop, so one run shows every broken row with its full
    // HTML.
    EXPECT_NE(html.find(c.want), std::string::npos) << c.markdown << "\n=> " << html;
  }
}

// "--" that starts an option name stays two hyphens, so what a reader copies
// from the page runs; elsewhere it is still an en dash.
TEST(RenderHTMLTest, OptionNamesKeepTheirHyphens) {
  // Outside code, links and escapes, the hyphens stay when exactly two of them come before a
  // letter and follow a space, a line break or an opening mark. A digit after them (--5), a word
  // before them (well--known) or a third hyphen (---b) gives a dash.
  const Case cases[] = {
      {"**--hostname**=_value_", "<strong>--hostname</strong>=<em>value</em>"},
      {"run it with --tag env=prod", "with --tag env=prod"},
      {"(--is-bastion) and \"--all\"", "(--is-bastion) and \u201c--all\u201d"},
      {"first\n--second line", "first\n--second line"},
      {"pages 1--5, well--known", "pages 1\u20135, well\u2013known"},
      {"a -- b", "a \u2013 b"},
      {"a ---b and ----c", "a \u2014b and \u2013\u2013c"},
      {"--5 degrees", "\u20135 degrees"},
      {"a \u2013typed dash", "a \u2013typed dash"},
      {"`--tag` and \\--x", "<code>--tag</code> and --x</p>"},
      {"<https://example.com/--x>",
       "<a href=\"https://example.com/--x\">https://example.com/--x</a>"},
      // A page holding the stand-in itself is rendered without the step.
      {"\uE000 and --tag", "\uE000 and \u2013tag"},
  };
  for (const Case& c : cases) {
    const std::string html = RenderHTML(c.markdown);
    EXPECT_NE(html.find(c.want), std::string::npos) << c.markdown << "\n=> " << html;
  }
}

}  // namespace
}  // namespace trel::usage
