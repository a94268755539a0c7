/*
 * Prints the help texts for an application and for a single command. Options and commands are
 * first gathered into two-column rows keyed by category; WriteGrouped then prints each group
 * through WriteTable, which aligns the columns within that group alone. Hidden entries are dropped
 * while the rows are gathered, so a category with nothing visible gets no heading. Sections other
 * than NAME and USAGE appear only when they have content.
 */
#include "cli/help.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trel::cli {

namespace {

constexpr std::string_view kIndent = "   ";

using Rows = std::vector<std::pair<std::string, std::string>>;

// Writes two columns, the second aligned two blanks after the widest first
// cell; continuation lines of the second column keep that alignment.
void WriteTable(std::ostream& out, const Rows& rows, std::string_view indent) {
  // Widths are in bytes. With first cells "a" and "help, h" the width is 7, so "a" is followed by
  // 8 blanks and both texts start 9 columns after the indent.
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  const std::string pad(width + 2, ' ');
  for (const auto& [left, right] : rows) {
    out << indent << left;
    // Without a second cell the line ends right after the first, with no trailing blanks.
    if (right.empty()) {
      out << "\n";
      continue;
    }
    out << std::string(width + 2 - left.size(), ' ');
    size_t start = 0;
    while (true) {
      size_t nl = right.find('\n', start);
      // On the last line nl is npos; nl - start then exceeds what is left, and substr stops at the
      // end of the text.
      out << std::string_view(right).substr(start, nl - start) << "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
      out << indent << pad;
    }
  }
}

// Rows of the visible options, by category; the empty category first.
std::map<std::string, Rows> FlagRows(const FlagList& flags) {
  std::map<std::string, Rows> rows;
  for (const auto& f : flags) {
    if (f->info().hidden) continue;
    std::string line = f->String();
    // The text up to the first tab is the left cell, the rest the right one; without a tab the
    // whole line goes left.
    size_t tab = line.find('\t');
    Rows& r = rows[f->info().category];
    if (tab == std::string::npos) {
      r.emplace_back(line, "");
    } else {
      r.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
  }
  return rows;
}

// A block of rows under `title`, with a sub-heading per category.
void WriteGrouped(std::ostream& out, std::string_view title,
                  const std::map<std::string, Rows>& groups) {
  if (groups.empty()) return;
  out << "\n" << title << ":\n";
  for (const auto& [category, rows] : groups) {
    if (category.empty()) {
      WriteTable(out, rows, kIndent);
    } else {
      out << "\n" << kIndent << category << ":\n";
      WriteTable(out, rows, "     ");
    }
  }
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

void Section(std::ostream& out, std::string_view title, std::string_view body) {
  // Only the first line of the body is indented here; further lines are written as they come.
  out << "\n" << title << ":\n" << kIndent << body << "\n";
}

void WriteCommands(std::ostream& out, const std::vector<Command>& commands) {
  std::map<std::string, Rows> by_category;
  for (const auto& c : commands) {
    if (c.hidden) continue;
    by_category[c.category].emplace_back(JoinNames(c.Names()), c.usage);
  }
  WriteGrouped(out, "COMMANDS", by_category);
}

}  // namespace

void PrintAppHelp(const App& app, std::ostream& out) {
  out << "NAME:\n" << kIndent << app.name;
  if (!app.usage.empty()) out << " - " << app.usage;
  out << "\n";

  std::string usage = app.usage_text;
  // A usage_text given by the application replaces the whole generated line.
  if (usage.empty()) {
    usage = app.help_name;
    if (!app.flags.empty()) usage += " [global options]";
    if (!app.commands.empty()) usage += " command [command options]";
    usage += " " + (app.args_usage.empty() ? std::string("[arguments...]") : app.args_usage);
  }
  Section(out, "USAGE", usage);
  if (!app.version.empty()) Section(out, "VERSION", app.version);
  if (!app.description.empty()) Section(out, "DESCRIPTION", app.description);
  WriteCommands(out, app.commands);

  WriteGrouped(out, "GLOBAL OPTIONS", FlagRows(app.flags));
}

void PrintCommandHelp(const App& app, const Command& command, std::ostream& out) {
  // A copy of the list, so that the help option is added for this listing and not to the command.
  FlagList flags = command.flags;
  flags.push_back(HelpFlag());
  const std::string help_name =
      command.help_name.empty() ? app.help_name + " " + command.name : command.help_name;

  out << "NAME:\n" << kIndent << help_name;
  if (!command.usage.empty()) out << " - " << command.usage;
  out << "\n";

  std::string usage = command.usage_text;
  if (usage.empty()) {
    usage = help_name + " [command options] " +
            (command.args_usage.empty() ? std::string("[arguments...]") : command.args_usage);
  }
  Section(out, "USAGE", usage);
  if (!command.category.empty()) Section(out, "CATEGORY", command.category);
  if (!command.description.empty()) Section(out, "DESCRIPTION", command.description);

  WriteGrouped(out, "OPTIONS", FlagRows(flags));
}

}  // namespace trel::cli
