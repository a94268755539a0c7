#include "usage/html.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace trel::usage {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || IsAsciiLetter(c); }

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Fractions in text nodes only, so code keeps "1/2" as written.
void FractionsInText(cmark_node* root) {
  cmark_iter* iter = cmark_iter_new(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_TEXT) continue;
    const char* literal = cmark_node_get_literal(node);
    if (literal == nullptr) continue;
    std::string replaced = ReplaceFractions(literal);
    if (replaced != literal) cmark_node_set_literal(node, replaced.c_str());
  }
  cmark_iter_free(iter);
}

// The typographic step makes an en dash of every "--", also of the hyphens
// that start an option name ("--hostname"), which a reader then copies in
// vain. Those are swapped for a private-use character that the step leaves
// alone before parsing, and swapped back after rendering, also where a link's
// address carries it percent-encoded. A page that already holds either form
// of the stand-in is rendered as it is.
constexpr std::string_view kDashesStandIn = "\uE000";
constexpr std::string_view kDashesStandInHref = "%EE%80%80";

// "--" directly before an ASCII letter, at the start of a word.
bool StartsOptionName(std::string_view text, size_t i) {
  if (text.compare(i, 2, "--") != 0 || i + 2 >= text.size() || !IsAsciiLetter(text[i + 2])) {
    return false;
  }
  if (i == 0) return true;
  const char before = text[i - 1];
  // A backslash would escape the stand-in's place instead of the hyphen.
  return static_cast<unsigned char>(before) < 0x80 && !IsAlnum(before) && before != '-' &&
         before != '\\';
}

std::string ProtectOptionDashes(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  for (size_t i = 0; i < markdown.size();) {
    if (StartsOptionName(markdown, i)) {
      out += kDashesStandIn;
      i += 2;
    } else {
      out += markdown[i++];
    }
  }
  return out;
}

void RestoreOptionDashes(std::string* html) {
  for (std::string_view stand_in : {kDashesStandIn, kDashesStandInHref}) {
    for (size_t at = html->find(stand_in); at != std::string::npos;
         at = html->find(stand_in, at + 2)) {
      html->replace(at, stand_in.size(), "--");
    }
  }
}

}  // namespace

std::string ReplaceFractions(std::string_view text) {
  struct Fraction {
    std::string_view from, to;
  };
  static constexpr Fraction kFractions[] = {
      {"1/2", "\u00bd"}, {"1/4", "\u00bc"}, {"3/4", "\u00be"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (i == 0 || !IsAlnum(text[i - 1])) {
      for (const Fraction& f : kFractions) {
        const size_t end = i + f.from.size();
        if (text.substr(i, f.from.size()) == f.from &&
            (end == text.size() || !IsAlnum(text[end]))) {
          out += f.to;
          i = end;
          done = true;
          break;
        }
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

std::string ApplyHeadingIDs(std::string_view html) {
  static const RE2 kHeading("<h([1-6])>([^\n]*?) *\\{#([A-Za-z][A-Za-z0-9_.:-]*)\\}</h[1-6]>");
  std::string out(html);
  RE2::GlobalReplace(&out, kHeading, "<h\\1 id=\"\\3\">\\2</h\\1>");
  return out;
}

std::string ApplyDefinitionLists(std::string_view html) {
  static const RE2 kDefinition("<p>([^\n]+)\n: ([^\n]+)</p>");
  std::string out(html);
  RE2::GlobalReplace(&out, kDefinition, "<dl>\n<dt>\\1</dt>\n<dd>\\2</dd>\n</dl>");
  return out;
}

std::string RenderHTML(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  const int options = CMARK_OPT_SMART;
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(options));
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  const bool protect = markdown.find(kDashesStandIn) == std::string_view::npos &&
                       markdown.find(kDashesStandInHref) == std::string_view::npos;
  const std::string text = protect ? ProtectOptionDashes(markdown) : std::string(markdown);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  FractionsInText(doc.get());

  char* rendered =
      cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string html(rendered);
  cmark_get_default_mem_allocator()->free(rendered);
  if (protect) RestoreOptionDashes(&html);
  return ApplyDefinitionLists(ApplyHeadingIDs(html));
}

}  // namespace trel::usage
