// Statistics of exported HTML help pages, written as report.json.
//
// Each page whose HTML starts with a second-level heading adds one top-level
// section (its first heading) with the page's later headings under it. Not
// thread-safe.
#ifndef TREL_USAGE_REPORT_H_
#define TREL_USAGE_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::usage {

struct Section {
  std::string command;  // the page's command name
  std::string name;     // the heading text
  std::string text;     // the section's content without markup
  int64_t words = 0;
  int64_t lines = 0;
  std::vector<Section> sections;
};

class Report {
 public:
  // Parses the rendered HTML of one page and adds its sections. Error:
  // "error parsing raw html" when the parsed document is not html with head
  // and body.
  base::Status Process(std::string_view command, std::string_view html);

  // The JSON document: {"report": [...]} with two-space indentation, no
  // final line break; "report" and empty "sections" are null.
  std::string Json() const;

  const std::vector<Section>& sections() const { return report_; }

 private:
  std::vector<Section> report_;
};

}  // namespace trel::usage

#endif  // TREL_USAGE_REPORT_H_
