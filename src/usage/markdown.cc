/*
 * Converts help text to Markdown with one byte scanner and a few string and regex passes, each
 * taking text and handing back new text. The section functions find headings by their exact
 * upper-case titles. RewriteHelp lower-cases those titles, so a caller that chains the steps has
 * to run it last.
 */
#include "usage/markdown.h"

#include <re2/re2.h>

#include <array>
#include <functional>

#include "base/ascii.h"

namespace trel::usage {

namespace {

// Replaces every match of `re` in `text` by fn(match).
std::string ReplaceAll(std::string_view text, const RE2& re,
                       const std::function<std::string(std::string_view)>& fn) {
  // Searches the whole input from `pos`, not a cut-off suffix, so that `^` in a pattern is judged
  // by the byte that really precedes `pos`.
  std::string out;
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += fn(std::string_view(match.data(), match.size()));
    pos = start + match.size();
    // An empty match would leave `pos` where it is and loop forever, so one byte is copied and
    // stepped over. At the end of the text this makes `pos` exceed the size, hence the guard
    // before the last substr.
    if (match.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string markdownify(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Toggled by each fence: "'''\nls **x**\n'''" becomes "```shell\nls x\n```".
  bool in_code = false;
  char prev = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\'' && i + 2 < n && text[i + 1] == '\'' && text[i + 2] == '\'') {
      out += "```";
      in_code = !in_code;
      // A bare fence opens a shell block; the look-ahead stays unconsumed.
      if (in_code && i + 3 < n && base::IsSpace(text[i + 3])) out += "shell";
      // Skips two of the three quotes; the loop's own increment takes the third.
      i += 2;
      prev = '\'';
      continue;
    }
    switch (c) {
      case '*':
        if (in_code && i + 1 < n && text[i + 1] == '*') {
          ++i;
        } else {
          out += c;
        }
        break;
      case '<':
      // An escaping backslash was already dropped when it was read, and `prev` is its only trace,
      // so "\\<" yields a plain "<".
      case '>': out += (!in_code && prev != '\\') ? '`' : c; break;
      case '\\':
        if (prev == '\\') {
          out += '\\';
          prev = 0;  // a third backslash starts afresh
          continue;
        }
        if (i + 1 < n && base::IsSpace(text[i + 1])) out += '\\';
        break;
      case '\0': break;
      default: out += c;
    }
    prev = c;
  }
  return out;
}

std::optional<size_t> findSectionEnd(std::string_view name, std::string_view text) {
  const size_t at = text.find("## " + std::string(name));
  if (at == std::string_view::npos) return std::nullopt;
  // In "## USAGE\nx\n## NAME" the USAGE section ends at offset 11, just past the line break. A
  // "###" line ends a section too.
  const size_t next = text.find("\n##", at + 2);
  if (next == std::string_view::npos) return text.size();
  return next + 1;
}

std::string MoveOptionsSection(std::string text) {
  const size_t start = text.find("## OPTIONS");
  if (start == std::string::npos) return text;
  // Has a value, because the same heading was just found.
  const size_t end = *findSectionEnd("OPTIONS", text);
  std::string options = text.substr(start, end - start);
  text.erase(start, end - start);
  static constexpr std::array<std::string_view, 4> kAfter = {"POSITIONAL ARGUMENTS", "DESCRIPTION",
                                                             "USAGE", "NAME"};
  // Tried from the latest section to the earliest in page order, so a page with DESCRIPTION and
  // COMMANDS gets its options between the two.
  for (std::string_view title : kAfter) {
    if (auto at = findSectionEnd(title, text)) {
      text.insert(*at, options);
      return text;
    }
  }
  return text + options;
}

std::string RewriteHelp(std::string_view text) {
  static const RE2 kHeading("(?m:^## [^\n]+)");
  static const RE2 kDefinitionLine("(?m:^:[^\n]+)");
  static const RE2 kDefinitionItem("(?m:^[\t ]+\\*\\*[^\\*]+\\*\\*[^\n]*\\s+:[^\n]+)");

  std::string out = ReplaceAll(text, kHeading, [](std::string_view m) {
    std::string s(m);
    // Index 3 is the first letter after "## " and keeps its case.
    for (size_t i = 4; i < s.size(); ++i) s[i] = base::AsciiToLower(s[i]);
    return s;
  });
  // Runs before the item pass: a definition whose colon stands in column 0 has lost it by then and
  // is not joined to its term.
  out = ReplaceAll(out, kDefinitionLine,
                   [](std::string_view m) { return std::string(base::TrimSpace(m.substr(1))); });
  // "  **-v**\n  : verbose" becomes "- **-v**: verbose".
  out = ReplaceAll(out, kDefinitionItem, [](std::string_view m) {
    const std::string_view term = base::TrimSpace(m.substr(0, m.find('\n')));
    const std::string_view definition = base::TrimSpace(m.substr(m.find(':') + 1));
    return "- " + std::string(term) + ": " + std::string(definition);
  });
  return out;
}

}  // namespace trel::usage
