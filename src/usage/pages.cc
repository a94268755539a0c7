/*
 * Builds a help page by filling a text template with values taken from the command-line
 * description, then passes the result through the Markdown steps. RenderLayout picks the parsed
 * template by layout and the data by whether a command is set; helpPreprocessor then aligns,
 * converts and reorders the text. The keys put into the template objects have to match the field
 * names used in the layout strings. The parsed templates are the only shared state, built on first
 * use and constant afterwards.
 */
#include "usage/pages.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "tmpl/template.h"
#include "usage/markdown.h"

namespace trel::usage {

namespace {

// Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte "é" has
// width 1. Padding by byte length would misalign columns that hold such text.
size_t Utf8Width(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The page layouts, in the help dialect. Sections are separated by one
// blank line; the text ends with a line break. {{commands}} stands for
// kCommandsPart.
constexpr std::string_view kAppLayout =
    "## NAME\n"
    "**{{.HelpName}}** -- {{.Usage}}\n"
    "\n"
    "## USAGE\n"
    "\n"
    "'''raw\n"
    "{{if .UsageText}}{{.UsageText}}{{else}}**{{.HelpName}}**{{if .Commands}} <command>{{end}} "
    "{{if .ArgsUsage}}{{.ArgsUsage}}{{else}}[arguments]{{end}}{{end}}\n"
    "'''\n"
    "{{if .Description}}\n"
    "## DESCRIPTION\n"
    "{{.Description}}\n"
    "{{end}}{{if .VisibleCommands}}\n"
    "## COMMANDS\n"
    "{{commands}}"
    "{{end}}{{if .VisibleFlags}}\n"
    "## OPTIONS\n"
    "{{range .VisibleFlags}}\n{{.}}\n{{end}}"
    "{{end}}";

// Filled from AppData like the application layout, but the usage line names <command> and the
// COMMANDS heading appears without any test.
constexpr std::string_view kCommandGroupLayout =
    "## NAME\n"
    "**{{.HelpName}}** -- {{.Usage}}\n"
    "\n"
    "## USAGE\n"
    "\n"
    "'''raw\n"
    "{{if .UsageText}}{{.UsageText}}{{else}}**{{.HelpName}}** <command>"
    "{{if .VisibleFlags}} [options]{{end}} "
    "{{if .ArgsUsage}}{{.ArgsUsage}}{{else}}[arguments]{{end}}{{end}}\n"
    "'''\n"
    "{{if .Description}}\n"
    "## DESCRIPTION\n"
    "\n"
    "{{.Description}}\n"
    "{{end}}\n"
    "## COMMANDS\n"
    "{{commands}}"
    "{{if .VisibleFlags}}\n"
    "## OPTIONS\n"
    "{{range .VisibleFlags}}\n{{.}}\n{{end}}"
    "{{end}}";

// Needs the keys of CommandData: Category is one that AppData does not supply. It has no
// {{commands}} marker, so no command table is spliced in.
constexpr std::string_view kCommandLayout =
    "## NAME\n"
    "**{{.HelpName}}** -- {{.Usage}}\n"
    "\n"
    "## USAGE\n"
    "\n"
    "'''raw\n"
    "{{if .UsageText}}{{.UsageText}}{{else}}**{{.HelpName}}**{{if .VisibleFlags}} [options]{{end}} "
    "{{if .ArgsUsage}}{{.ArgsUsage}}{{else}}[arguments]{{end}}{{end}}\n"
    "'''\n"
    "{{if .Category}}\n"
    "## CATEGORY\n"
    "\n"
    "{{.Category}}\n"
    "{{end}}{{if .Description}}\n"
    "## DESCRIPTION\n"
    "\n"
    "{{.Description}}\n"
    "{{end}}{{if .VisibleFlags}}\n"
    "## OPTIONS\n"
    "{{range .VisibleFlags}}\n{{.}}\n{{end}}"
    "{{end}}";

// The command tables, one per category, shared by two layouts.
constexpr std::string_view kCommandsPart =
    "{{range .VisibleCategories}}\n"
    "{{if .Name}}{{.Name}}:{{end}}\n"
    "| Name | Usage |\n"
    "|---|---|\n"
    "{{range .VisibleCommands}}| **[{{join .Names \", \"}}]({{.Name}}/)** | {{.Usage}} |\n"
    "{{end}}{{end}}";

// The templates are parsed once, on the first call, and never freed, so no destructor runs for
// them at exit while another thread may still render.
const tmpl::Template& LayoutTemplate(PageLayout layout) {
  static const auto* templates = [] {
    auto parse = [](const char* name, std::string_view layout_text) {
      std::string text(layout_text);
      const std::string_view marker = "{{commands}}";
      // Spliced in before parsing, so the engine never sees the marker. Only the first marker of a
      // layout is replaced.
      if (size_t at = text.find(marker); at != std::string::npos) {
        text.replace(at, marker.size(), kCommandsPart);
      }
      auto t = tmpl::Template::Parse(name, text);
      if (!t.ok()) std::abort();  // the layouts are constants: a fault of the build
      return *t;
    };
    // The order has to follow the enumerators of PageLayout, whose value is the index used below.
    return new std::vector<tmpl::Template>{parse("app", kAppLayout),
                                           parse("group", kCommandGroupLayout),
                                           parse("command", kCommandLayout)};
  }();
  return (*templates)[static_cast<size_t>(layout)];
}

// The framework's one-line descriptions of the visible options.
tmpl::Value VisibleFlags(const cli::FlagList& flags) {
  std::vector<std::string> lines;
  for (const auto& f : flags) {
    if (!f->info().hidden) lines.push_back(f->String());
  }
  return tmpl::Value::Strings(lines);
}

// "Names" feeds the link text of a table row and "Name" the link target.
tmpl::Value CommandRow(const cli::Command& c) {
  return tmpl::Value::Object(
      {{"Name", c.name}, {"Names", tmpl::Value::Strings(c.Names())}, {"Usage", c.usage}},
      "Command");
}

// Visible commands by category: the unnamed category first, then by name;
// commands keep their order.
tmpl::Value VisibleCategories(const std::vector<cli::Command>& commands) {
  // The map's ordering gives the category order, as an empty name sorts before any other. A
  // category is created by its first visible command, so one with only hidden commands gets no
  // table.
  std::map<std::string, tmpl::List> by_category;
  for (const auto& c : commands) {
    if (!c.hidden) by_category[c.category].push_back(CommandRow(c));
  }
  tmpl::List categories;
  for (auto& [name, rows] : by_category) {
    categories.push_back(tmpl::Value::Object({{"Name", name}, {"VisibleCommands", std::move(rows)}},
                                             "CommandCategory"));
  }
  return categories;
}

// Requires `d.app` to be set; used whenever `d.command` is null, for the application and group
// layouts alike.
tmpl::Value AppData(const PageData& d) {
  const cli::App& app = *d.app;
  // `all` keeps hidden commands and serves the usage line's test for <command>; `visible` serves
  // the test for the COMMANDS section. An application with only hidden commands thus differs in
  // the two.
  tmpl::List all, visible;
  for (const auto& c : app.commands) {
    all.push_back(CommandRow(c));
    if (!c.hidden) visible.push_back(CommandRow(c));
  }
  return tmpl::Value::Object({{"HelpName", d.HelpName()},
                              {"Usage", app.usage},
                              {"UsageText", app.usage_text},
                              {"ArgsUsage", app.args_usage},
                              {"Description", app.description},
                              {"Commands", std::move(all)},
                              {"VisibleCommands", std::move(visible)},
                              {"VisibleCategories", VisibleCategories(app.commands)},
                              {"VisibleFlags", VisibleFlags(app.flags)}},
                             "App");
}

tmpl::Value CommandData(const PageData& d) {
  const cli::Command& c = *d.command;
  return tmpl::Value::Object({{"HelpName", d.HelpName()},
                              {"Usage", c.usage},
                              {"UsageText", c.usage_text},
                              {"ArgsUsage", c.args_usage},
                              {"Description", c.description},
                              {"Category", c.category},
                              {"VisibleFlags", VisibleFlags(c.flags)}},
                             "Command");
}

}  // namespace

// The command wins when both pointers are set, and one of them has to be. The reference points
// into that command or application and lives no longer than it.
const std::string& PageData::HelpName() const {
  if (command != nullptr) return command->help_name.empty() ? command->name : command->help_name;
  return app->help_name.empty() ? app->name : app->help_name;
}

// The data is chosen by `data.command`, not by `layout`, so the caller has to pair them: kCommand
// with a command, the other two with an application alone.
base::Result<std::string> RenderLayout(PageLayout layout, const PageData& data) {
  return LayoutTemplate(layout).Execute(data.command != nullptr ? CommandData(data)
                                                                : AppData(data));
}

// "a\tb\nccc\td" becomes "a    b\nccc  d": the widest first cell is 3, so both are padded to 5.
// The tabs themselves disappear with the splitting.
std::string AlignColumns(std::string_view text) {
  std::vector<std::vector<std::string>> lines;  // cells; the last one is unterminated
  size_t start = 0;
  // A text ending in a line break yields one last empty line, which makes the joining below
  // restore that break.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string> cells;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string_view::npos; from = tab + 1) {
      cells.emplace_back(line.substr(from, tab - from));
    }
    cells.emplace_back(line.substr(from));
    lines.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Column c covers runs of consecutive lines that have a cell c terminated
  // by a tab, i.e. more than c + 1 cells.
  for (size_t column = 0;; ++column) {
    bool any = false;
    for (size_t i = 0; i < lines.size();) {
      // A line without this column separates two runs, and each run gets a width of its own.
      if (lines[i].size() <= column + 1) {
        ++i;
        continue;
      }
      any = true;
      size_t j = i;
      size_t width = 0;
      while (j < lines.size() && lines[j].size() > column + 1)
        width = std::max(width, Utf8Width(lines[j++][column]));
      for (size_t k = i; k < j; ++k) {
        std::string& cell = lines[k][column];
        // Cannot underflow, since `width` is the maximum over this same run.
        cell.append(width + 2 - Utf8Width(cell), ' ');
      }
      i = j;
    }
    if (!any) break;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    for (const auto& cell : lines[i]) out += cell;
  }
  return out;
}

// The order of steps matters. Alignment measures the dialect text, before markdownify drops
// characters. The options section is found by its upper-case heading, which RewriteHelp would turn
// into "## Options", so the move comes first.
base::Result<std::string> helpPreprocessor(std::ostream& /*w*/, PageLayout layout,
                                           const PageData& data, bool rewrite) {
  auto rendered = RenderLayout(layout, data);
  if (!rendered.ok()) return rendered.error();
  std::string text = MoveOptionsSection(markdownify(AlignColumns(*rendered)));
  if (rewrite) return RewriteHelp(text);
  return text;
}

}  // namespace trel::usage
