// Markdown to HTML for the exported and served help pages.
//
// cmark-gfm with its table, strike-through and autolink extensions and smart
// punctuation ("--" en dash, "---" em dash, curly quotes; but "--" directly
// before an ASCII letter at the start of a word, which starts an option name
// such as "--hostname", stays two hyphens), fenced code with
// class="language-WORD", XHTML empty elements ("<br />", "<hr />"); on top of
// it, steps of our own: fractions (1/2, 1/4, 3/4), explicit heading
// identifiers ("## Title {#id}") and definition lists ("Term\n: definition").
// Raw HTML in the input is not passed through. Thread-safe.
#ifndef TREL_USAGE_HTML_H_
#define TREL_USAGE_HTML_H_

#include <string>
#include <string_view>

namespace trel::usage {

// The HTML fragment (no document head) of `markdown`, UTF-8 in and out.
std::string RenderHTML(std::string_view markdown);

// The steps of our own, exposed for tests.
// Replaces 1/2, 1/4 and 3/4 standing as words in text by their fraction
// characters.
std::string ReplaceFractions(std::string_view text);
// Rewrites "<hN>Title {#id}</hN>" as "<hN id=\"id\">Title</hN>".
std::string ApplyHeadingIDs(std::string_view html);
// Rewrites "<p>Term\n: definition</p>" as a definition list.
std::string ApplyDefinitionLists(std::string_view html);

}  // namespace trel::usage

#endif  // TREL_USAGE_HTML_H_
