// The style sheet of the HTML help pages, served and exported unchanged.
#ifndef TREL_USAGE_STYLE_H_
#define TREL_USAGE_STYLE_H_

#include <string_view>

namespace trel::usage {

// A Markdown body style scoped to class markdown-body, then the page rules
// of the classes wrapper and command.
std::string_view StyleSheet();

}  // namespace trel::usage

#endif  // TREL_USAGE_STYLE_H_
