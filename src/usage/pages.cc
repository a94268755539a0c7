#include "usage/pages.h"

#include <algorithm>
#include <map>
#include <vector>

#include "usage/markdown.h"

namespace trel::usage {

namespace {

size_t Utf8Width(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::string Name(const PageData& d, std::string_view usage) {
  return "## NAME\n**" + d.HelpName() + "** -- " + std::string(usage) + "\n";
}

std::string Usage(std::string_view line) { return "## USAGE\n\n'''raw\n" + std::string(line) + "\n'''\n"; }

std::string ArgsUsage(std::string_view args) {
  return args.empty() ? std::string("[arguments]") : std::string(args);
}

std::vector<std::shared_ptr<const cli::Flag>> Visible(const cli::FlagList& flags) {
  std::vector<std::shared_ptr<const cli::Flag>> out;
  for (const auto& f : flags) {
    if (!f->info().hidden) out.push_back(f);
  }
  return out;
}

std::string Options(const cli::FlagList& flags) {
  std::string s = "## OPTIONS\n";
  for (const auto& f : Visible(flags)) s += "\n" + f->String() + "\n";
  return s;
}

// The command table, one per category: the unnamed category first, then by
// name; commands keep their order.
std::string Commands(const std::vector<cli::Command>& commands) {
  std::map<std::string, std::vector<const cli::Command*>> by_category;
  for (const auto& c : commands) {
    if (!c.hidden) by_category[c.category].push_back(&c);
  }
  std::string s = "## COMMANDS\n";
  for (const auto& [category, list] : by_category) {
    s += "\n";
    if (!category.empty()) s += category + ":";
    s += "\n| Name | Usage |\n|---|---|\n";
    for (const cli::Command* c : list) {
      s += "| **[" + Join(c->Names(), ", ") + "](" + c->name + "/)** | " + c->usage + " |\n";
    }
  }
  return s;
}

bool HasVisibleCommands(const std::vector<cli::Command>& commands) {
  return std::any_of(commands.begin(), commands.end(), [](const cli::Command& c) { return !c.hidden; });
}

std::string JoinSections(const std::vector<std::string>& sections) { return Join(sections, "\n"); }

std::string AppPage(const PageData& d) {
  const cli::App& app = *d.app;
  std::vector<std::string> sections{Name(d, app.usage)};
  std::string line = app.usage_text;
  if (line.empty()) {
    line = "**" + app.help_name + "**";
    if (!app.commands.empty()) line += " <command>";
    line += " " + ArgsUsage(app.args_usage);
  }
  sections.push_back(Usage(line));
  if (!app.description.empty()) sections.push_back("## DESCRIPTION\n" + app.description + "\n");
  if (HasVisibleCommands(app.commands)) sections.push_back(Commands(app.commands));
  if (!Visible(app.flags).empty()) sections.push_back(Options(app.flags));
  return JoinSections(sections);
}

std::string GroupPage(const PageData& d) {
  const cli::App& app = *d.app;
  std::vector<std::string> sections{Name(d, app.usage)};
  std::string line = app.usage_text;
  if (line.empty()) {
    line = "**" + app.help_name + "** <command>";
    if (!Visible(app.flags).empty()) line += " [options]";
    line += " " + ArgsUsage(app.args_usage);
  }
  sections.push_back(Usage(line));
  if (!app.description.empty()) sections.push_back("## DESCRIPTION\n\n" + app.description + "\n");
  sections.push_back(Commands(app.commands));
  if (!Visible(app.flags).empty()) sections.push_back(Options(app.flags));
  return JoinSections(sections);
}

std::string CommandPage(const PageData& d) {
  const cli::Command& c = *d.command;
  std::vector<std::string> sections{Name(d, c.usage)};
  std::string line = c.usage_text;
  if (line.empty()) {
    line = "**" + d.HelpName() + "**";
    if (!Visible(c.flags).empty()) line += " [options]";
    line += " " + ArgsUsage(c.args_usage);
  }
  sections.push_back(Usage(line));
  if (!c.category.empty()) sections.push_back("## CATEGORY\n\n" + c.category + "\n");
  if (!c.description.empty()) sections.push_back("## DESCRIPTION\n\n" + c.description + "\n");
  if (!Visible(c.flags).empty()) sections.push_back(Options(c.flags));
  return JoinSections(sections);
}

}  // namespace

const std::string& PageData::HelpName() const {
  if (command != nullptr) return command->help_name.empty() ? command->name : command->help_name;
  return app->help_name.empty() ? app->name : app->help_name;
}

std::string RenderLayout(PageLayout layout, const PageData& data) {
  switch (layout) {
    case PageLayout::kApp:
      return AppPage(data);
    case PageLayout::kCommandGroup:
      return GroupPage(data);
    case PageLayout::kCommand:
      return CommandPage(data);
  }
  return "";
}

std::string AlignColumns(std::string_view text) {
  std::vector<std::vector<std::string>> lines;  // cells; the last one is unterminated
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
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
      if (lines[i].size() <= column + 1) {
        ++i;
        continue;
      }
      any = true;
      size_t j = i;
      size_t width = 0;
      while (j < lines.size() && lines[j].size() > column + 1) width = std::max(width, Utf8Width(lines[j++][column]));
      for (size_t k = i; k < j; ++k) {
        std::string& cell = lines[k][column];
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

std::string helpPreprocessor(std::ostream& /*w*/, PageLayout layout, const PageData& data,
                             bool rewrite) {
  std::string text = MoveOptionsSection(markdownify(AlignColumns(RenderLayout(layout, data))));
  return rewrite ? RewriteHelp(text) : text;
}

}  // namespace trel::usage
