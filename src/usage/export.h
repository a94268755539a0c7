// Help export: one Markdown (README.mdx) or HTML (index.html) page per
// command of the running application, to any depth, hidden commands too.
//
// Directories are created with mode 0755, pages and reports with 0666 and
// the style sheet with 0666 (before the umask). The first file-system
// failure ends an export (as errs::FileError); files already written stay.
#ifndef TREL_USAGE_EXPORT_H_
#define TREL_USAGE_EXPORT_H_

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/app.h"
#include "cli/context.h"
#include "usage/pages.h"
#include "usage/report.h"

namespace trel::usage {

// The three pieces around an HTML page's body.
inline constexpr std::string_view kHtmlHead =
    "<html><head><title>trel command line documentation</title>"
    "<link href=\"/style.css\" rel=\"stylesheet\" type=\"text/css\">"
    "</head><body><div class=\"wrapper markdown-body command\">";
inline constexpr std::string_view kHtmlTail = "</div></body></html>";

// Writes the HTML page of `data` and returns its body HTML (for the report).
// Error: the layout's (nothing is written then).
base::Result<std::string> htmlHelpPrinter(std::ostream& w, PageLayout layout, const PageData& data);

// Writes the front matter (title, parent when not empty, children when the
// data is an application) and the page Markdown. Error: the layout's.
base::Status markdownHelpPrinter(std::ostream& w, PageLayout layout, std::string_view parent,
                                 const PageData& data);

// --html DIR [--report]: DIR/index.html, DIR/style.css, DIR/NAME/index.html
// for every command, and DIR/report.json when reporting.
base::Status htmlHelpAction(cli::Context& ctx);
// The page of `command` (help name set) in `dir`, then its subcommands.
base::Status htmlHelpCommand(const cli::Context& ctx, const std::string& dir, Report* report,
                             const cli::Command& command);

// --markdown DIR: DIR/README.mdx and DIR/NAME/README.mdx for every command.
base::Status markdownHelpAction(cli::Context& ctx);
// The page of `command` in `dir` with `parent` in its front matter, then its
// subcommands.
base::Status markdownHelpCommand(const cli::Context& ctx, const std::string& dir,
                                 const cli::Command& command, std::string_view parent);

// The command named by `words` as the web server and help look them up: the
// words before the last select nested command lists (unknown words are
// skipped), the last names the command. Null when there is none.
const cli::Command* FindTopic(const std::vector<cli::Command>& commands,
                              const std::vector<std::string>& words);

// The page of `command` as the web server shows it: the group page of its
// help application when it has subcommands, else its command page.
base::Result<std::string> HtmlCommandPage(const cli::Context& ctx, const cli::Command& command);

}  // namespace trel::usage

#endif  // TREL_USAGE_EXPORT_H_
