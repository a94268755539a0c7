// The Markdown help pages of an application, a command group and a command.
//
// A page is produced by a page layout (a template in the help dialect), with
// tab-separated columns aligned, then converted by helpPreprocessor. Thread-
// safe: layouts are parsed once and read their data only.
#ifndef TREL_USAGE_PAGES_H_
#define TREL_USAGE_PAGES_H_

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/app.h"

namespace trel::usage {

enum class PageLayout {
  kApp,           // data: the application
  kCommandGroup,  // data: the help application of the group (createCliApp)
  kCommand,       // data: the command, with its help name set
};

// What a page shows: an application (kApp, kCommandGroup) or a command.
struct PageData {
  const cli::App* app = nullptr;
  const cli::Command* command = nullptr;

  // The help name of the page's application or command.
  const std::string& HelpName() const;
};

// The page in the help dialect, before any conversion: the layout's
// template executed on the data. Error: the template engine's.
base::Result<std::string> RenderLayout(PageLayout layout, const PageData& data);

// Aligns tab-separated cells over runs of consecutive lines that have them,
// each column two spaces wider than its widest cell; the last cell of a line
// is never padded.
std::string AlignColumns(std::string_view text);

// The page as Markdown: the layout rendered and aligned, markdownify, the
// options section moved, and with `rewrite` the three rewrites. `w` is not
// written to.
base::Result<std::string> helpPreprocessor(std::ostream& w, PageLayout layout, const PageData& data,
                                           bool rewrite);

}  // namespace trel::usage

#endif  // TREL_USAGE_PAGES_H_
