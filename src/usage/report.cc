/*
 * Collects statistics on the sections of HTML help pages and writes them as JSON. Process parses
 * one page, cuts the body at its h2 headings, reduces what follows each heading to plain text and
 * appends the result to `report_`. The first section of a page becomes a top-level entry and its
 * later ones are nested under it. Json can be called after any number of pages and leaves the
 * collected data as it is.
 */
#include "usage/report.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <memory>

#include "base/ascii.h"
#include "base/json_writer.h"

namespace trel::usage {

namespace {

// Destroys the tree with the same options it was parsed with, because Gumbo frees through the
// allocator they name. Node pointers and their text die with it.
struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

// Escaping "<" and ">" keeps literal ones from being taken for tags when Process strips the
// markup. Nothing undoes it, so the report text holds "&lt;" where the page showed "<".
void EscapeText(std::string_view s, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '\'': *out += "&#39;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&#34;"; break;
      default: *out += c;
    }
  }
}

// Serialises a node as HTML; only text matters to the report, so elements
// are written as bare tags, which the caller strips again.
void Serialise(const GumboNode* node, std::string* out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE: EscapeText(node->v.text.text, out); return;
    case GUMBO_NODE_CDATA: *out += node->v.text.text; return;
    case GUMBO_NODE_COMMENT:
      *out += "<!--";
      *out += node->v.text.text;
      *out += "-->";
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      // Attributes are left out, as the tag is removed again anyway.
      const char* tag = gumbo_normalized_tagname(node->v.element.tag);
      *out += "<";
      *out += tag;
      *out += ">";
      const GumboVector& children = node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i) {
        Serialise(static_cast<const GumboNode*>(children.data[i]), out);
      }
      *out += "</";
      *out += tag;
      *out += ">";
      return;
    }
    case GUMBO_NODE_DOCUMENT: return;
  }
}

bool IsElement(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

// Counts the changes from white space to anything else, so "a  b\nc" has three words and an empty
// text none.
int64_t CountWords(std::string_view s) {
  int64_t words = 0;
  bool in_word = false;
  for (char c : s) {
    if (base::IsSpace(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

// Looks at the first child only: a heading that starts with an element is named by that element's
// tag, so "<h2><a>x</a></h2>" gives "a". A text child is copied without escaping, unlike the
// section's text.
std::string HeadingName(const GumboNode* heading) {
  const GumboVector& children = heading->v.element.children;
  if (children.length == 0) return "";
  const auto* first = static_cast<const GumboNode*>(children.data[0]);
  if (first->type == GUMBO_NODE_ELEMENT) return gumbo_normalized_tagname(first->v.element.tag);
  if (first->type == GUMBO_NODE_DOCUMENT) return "";
  return first->v.text.text;
}

void WriteSection(base::JsonWriter& w, const Section& s) {
  w.BeginObject();
  w.Key("command");
  w.String(s.command);
  w.Key("name");
  w.String(s.name);
  w.Key("text");
  w.String(s.text);
  w.Key("words");
  w.Int(s.words);
  w.Key("lines");
  w.Int(s.lines);
  w.Key("sections");
  // A section without subsections is written with null, not with an empty array.
  if (s.sections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Section& sub : s.sections) WriteSection(w, sub);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

base::Status Report::Process(std::string_view command, std::string_view html) {
  static const RE2 kTag("<[^>]*>");
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  const GumboNode* root = output->root;
  // Gumbo supplies html, head and body itself when the input is a mere fragment. A failed check
  // returns before `report_` is touched.
  if (root == nullptr || !IsElement(root, GUMBO_TAG_HTML) || root->v.element.children.length < 2 ||
      !IsElement(static_cast<const GumboNode*>(root->v.element.children.data[0]), GUMBO_TAG_HEAD) ||
      !IsElement(static_cast<const GumboNode*>(root->v.element.children.data[1]), GUMBO_TAG_BODY)) {
    return base::Error("error parsing raw html");
  }
  const GumboVector& body =
      static_cast<const GumboNode*>(root->v.element.children.data[1])->v.element.children;

  // The page's top-level entry, null until its first section is stored.
  Section* top = nullptr;
  unsigned i = 0;
  // A body that does not begin with an h2 adds nothing and still succeeds. After a section, `j`
  // stands at the next h2 or at the end.
  while (i < body.length && IsElement(static_cast<const GumboNode*>(body.data[i]), GUMBO_TAG_H2)) {
    const auto* heading = static_cast<const GumboNode*>(body.data[i]);
    std::string text;
    unsigned j = i + 1;
    // The node right after the heading always counts, even another heading.
    for (bool first = true; j < body.length; first = false, ++j) {
      const auto* node = static_cast<const GumboNode*>(body.data[j]);
      if (!first && IsElement(node, GUMBO_TAG_H2)) break;
      std::string piece;
      Serialise(node, &piece);
      RE2::GlobalReplace(&piece, kTag, "");
      std::string_view trimmed = base::TrimSpace(piece);
      // An empty node still uses up the `first` turn: in "<h2>a</h2>\n<h2>b</h2>" the line break
      // does so and b starts its own section, while without the break b becomes the text of a.
      if (trimmed.empty()) continue;
      if (!text.empty()) text += ' ';
      text += trimmed;
    }
    // Nodes are joined by a space, so only line breaks inside a node raise `lines`. An empty text
    // has 0 words but 1 line.
    Section section{.command = std::string(command),
                    .name = HeadingName(heading),
                    .text = text,
                    .words = CountWords(text),
                    .lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1};
    if (top == nullptr) {
      report_.push_back(std::move(section));
      // Stays valid because `report_` grows only once per call; later sections go into
      // `top->sections`.
      top = &report_.back();
    } else {
      top->sections.push_back(std::move(section));
    }
    i = j;
  }
  return base::Status::Ok();
}

std::string Report::Json() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("report");
  // With nothing collected the result is an object whose "report" is null.
  if (report_.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Section& s : report_) WriteSection(w, s);
    w.EndArray();
  }
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace trel::usage
