// The help dialect and its conversion to Markdown.
//
// The dialect, in which command descriptions and usage texts are written:
// "'''" lines fence code blocks ("'''raw" names the block's kind), a word
// between "<" and ">" is a placeholder, "**" marks bold text, "## TITLE"
// starts a section, a definition list is an indented bold term line followed
// by a line starting with ":", and a backslash escapes the next character.
//
// All functions are pure and thread-safe.
#ifndef TREL_USAGE_MARKDOWN_H_
#define TREL_USAGE_MARKDOWN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trel::usage {

// Converts help-dialect text to Markdown in one pass: "'''" becomes "```"
// (a bare opening fence becomes "```shell"), "**" is dropped inside code,
// "<" and ">" outside code become back quotes unless escaped, backslashes
// escape the next character (kept only before white space), zero bytes are
// dropped.
std::string markdownify(std::string_view text);

// The offset where the section "## <name>" of `text` ends: the start of the
// next line beginning with "##", or the length of the text. No value when
// the section does not exist.
std::optional<size_t> findSectionEnd(std::string_view name, std::string_view text);

// Moves the "## OPTIONS" section (when there is one) to the end of the
// first of the sections POSITIONAL ARGUMENTS, DESCRIPTION, USAGE and NAME
// that exists, else to the end of the text.
std::string MoveOptionsSection(std::string text);

// The three rewrites of exported pages, in order: "## TITLE WORDS" headings
// become "## Title words"; a line ":definition" loses the colon and the
// white space around it; an indented bold term line followed by an indented
// ": definition" line becomes "- term: definition".
std::string RewriteHelp(std::string_view text);

}  // namespace trel::usage

#endif  // TREL_USAGE_MARKDOWN_H_
