/*
 * Keeps a complete CSS text in the program as one compile-time constant and hands out a view of
 * it. Nothing is read or assembled at run time, so a change of style takes a rebuild. The constant
 * is local to this file, and other code reaches it through the accessor at the end.
 */
#include "usage/style.h"

namespace trel::usage {

namespace {

// Everything between the raw string's delimiters is output, so a C++ comment put inside would
// become part of the sheet; quotes and parentheses, as in rgba(...), need no escapes. Rule order
// matters: ".markdown-body h2" and ".command h2" have equal specificity, so for a heading matching
// both, the later one wins and gives 18px instead of 1.5em. Its top margin of 2em is then 36px,
// unless the "!important" first-child rule sets it to 0. The 40px left padding of "command" and
// the -40px margin of its h1 and h2 cancel out, so headings start 40px left of the text.
constexpr std::string_view kStyleSheet = R"css(.markdown-body {
  -ms-text-size-adjust: 100%;
  -webkit-text-size-adjust: 100%;
  color: #24292e;
  line-height: 1.5;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif;
  font-size: 16px;
  word-wrap: break-word;
}
.markdown-body::before { display: table; content: ""; }
.markdown-body::after { display: table; clear: both; content: ""; }
.markdown-body > *:first-child { margin-top: 0 !important; }
.markdown-body > *:last-child { margin-bottom: 0 !important; }
.markdown-body a { color: #0366d6; text-decoration: none; background-color: transparent; }
.markdown-body a:hover { text-decoration: underline; }
.markdown-body strong { font-weight: 600; }
.markdown-body del { color: #6a737d; }
.markdown-body p, .markdown-body blockquote, .markdown-body ul, .markdown-body ol,
.markdown-body dl, .markdown-body table, .markdown-body pre { margin-top: 0; margin-bottom: 16px; }
.markdown-body hr {
  height: 0.25em; padding: 0; margin: 24px 0; background-color: #e1e4e8; border: 0;
  box-sizing: content-box; overflow: hidden;
}
.markdown-body blockquote { padding: 0 1em; color: #6a737d; border-left: 0.25em solid #dfe2e5; }
.markdown-body h1, .markdown-body h2, .markdown-body h3,
.markdown-body h4, .markdown-body h5, .markdown-body h6 {
  margin-top: 24px; margin-bottom: 16px; font-weight: 600; line-height: 1.25;
}
.markdown-body h1 { font-size: 2em; padding-bottom: 0.3em; border-bottom: 1px solid #eaecef; }
.markdown-body h2 { font-size: 1.5em; padding-bottom: 0.3em; border-bottom: 1px solid #eaecef; }
.markdown-body h3 { font-size: 1.25em; }
.markdown-body h4 { font-size: 1em; }
.markdown-body h5 { font-size: 0.875em; }
.markdown-body h6 { font-size: 0.85em; color: #6a737d; }
.markdown-body ul, .markdown-body ol { padding-left: 2em; }
.markdown-body ul ul, .markdown-body ul ol, .markdown-body ol ol, .markdown-body ol ul {
  margin-top: 0; margin-bottom: 0;
}
.markdown-body li + li { margin-top: 0.25em; }
.markdown-body dl { padding: 0; }
.markdown-body dl dt { padding: 0; margin-top: 16px; font-size: 1em; font-style: italic; font-weight: 600; }
.markdown-body dl dd { padding: 0 16px; margin-bottom: 16px; }
.markdown-body code, .markdown-body pre {
  font-family: SFMono-Regular, Consolas, "Liberation Mono", Menlo, monospace; font-size: 12px;
}
.markdown-body code {
  padding: 0.2em 0.4em; margin: 0; font-size: 85%;
  background-color: rgba(27, 31, 35, 0.05); border-radius: 3px;
}
.markdown-body pre {
  padding: 16px; overflow: auto; font-size: 85%; line-height: 1.45;
  background-color: #f6f8fa; border-radius: 3px; word-wrap: normal;
}
.markdown-body pre code {
  display: inline; padding: 0; margin: 0; overflow: visible; line-height: inherit;
  word-wrap: normal; background-color: transparent; border: 0; font-size: 100%;
}
.markdown-body img { max-width: 100%; box-sizing: content-box; border-style: none; }
.markdown-body .pl-c { color: #6a737d; }
.markdown-body .pl-c1, .markdown-body .pl-s .pl-v { color: #005cc5; }
.markdown-body .pl-e, .markdown-body .pl-en { color: #6f42c1; }
.markdown-body .pl-s, .markdown-body .pl-pds, .markdown-body .pl-s .pl-pse .pl-s1 { color: #032f62; }
.markdown-body .pl-k { color: #d73a49; }
.markdown-body .pl-smi, .markdown-body .pl-s .pl-s1 { color: #24292e; }
.markdown-body .pl-ent { color: #22863a; }
.markdown-body .pl-v { color: #e36209; }

.wrapper {
  max-width: 700px;
  margin: 0 auto;
  padding: 20px 10px;
}
.command {
  font-family: Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace;
  font-size: 16px;
  padding-left: 40px;
}
.command h1, .command h2 {
  margin-left: -40px;
  border: none;
}
.command h2 {
  font-size: 18px;
  margin-top: 2em;
}
.command ul, .command ol { list-style: none; }
.command > ul, .command > ol { padding-left: 0; }
.command table {
  display: block;
  width: 100%;
  overflow: auto;
  margin: 2em 0 1em;
  border-spacing: 0;
  border-collapse: collapse;
}
.command table th, .command table td {
  padding: 6px 13px;
  border: 1px solid #dfe2e5;
}
.command table th { font-weight: 600; }
.command table tr {
  background-color: #fff;
  border-top: 1px solid #c6cbd1;
}
.command table tr:nth-child(2n) { background-color: #f6f8fa; }
)css";

}  // namespace

// The view points into static storage, so it stays valid for the whole run and the caller frees
// nothing. Its size leaves out the literal's terminating null and counts the line break after the
// last rule. The constant is initialized at compile time, so a call made while another file's
// globals are being constructed already gets the full text.
std::string_view StyleSheet() { return kStyleSheet; }

}  // namespace trel::usage
