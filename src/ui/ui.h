// Coloured status lines on standard error and a list selection prompt.
//
// Every text shown passes through the template engine with the colour
// functions of style.h, so a caller styles parts of it with actions such as
// {{ "done" | green }}. All failures are returned as errors; nothing is
// printed besides the status lines and the prompt. The prompt swaps the
// process's standard input while it runs: one prompt at a time, on the main
// flow of a command.
#ifndef TREL_UI_UI_H_
#define TREL_UI_UI_H_

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tmpl/value.h"
#include "ui/writer.h"

namespace trel::ui {

// The four templates of a selection prompt: the question line, the entry
// under the cursor, the other entries, and the line left after the choice.
struct SelectTemplateSet {
  std::string label;
  std::string active;
  std::string inactive;
  std::string selected;
};

// The templates of a text prompt (kept for the settings record; no prompt
// of this system asks for text).
struct PromptTemplateSet {
  std::string prompt;
  std::string valid;
  std::string invalid;
  std::string success;
  std::string validation_error;
};

// The settings record that options adjust.
struct Options {
  int mask = 0;
  std::string default_value;
  std::string value;
  bool allow_edit = false;
  std::string print_template;
  PromptTemplateSet prompt_templates;
  SelectTemplateSet select_templates;
  std::function<base::Status(std::string_view)> validate_func;
};

using Option = std::function<void(Options*)>;

Option WithSelectTemplates(SelectTemplateSet templates);
// Replaces the template of PrintSelected.
Option WithPrintTemplate(std::string text);

// The template set for plain items: "? {{ . }}: " as label, "▸ {{ . |
// underline }}" for the active entry, "  {{ . }}" for the others, and the
// green tick, the label and a colon in bold, and {{ .Name }} once chosen.
SelectTemplateSet SelectTemplates(std::string_view label);
// The same for items with a Name field.
SelectTemplateSet NamedSelectTemplates(std::string_view label);

// Formats `format` with `args` (format.h), parses the result as the template
// "Printf" with the colour functions and writes its output to standard
// error. Errors: "error parsing template: ...", "error executing template:
// ...", or the write error.
base::Status PrintfValues(std::string_view format, const std::vector<tmpl::Value>& args,
                          const std::vector<Option>& options = {});

// Printf with values and options in any mix: options are applied in order,
// the other arguments become tmpl::Values and format arguments.
template <typename... Args>
base::Status Printf(std::string_view format, Args&&... args) {
  std::vector<tmpl::Value> values;
  std::vector<Option> options;
  auto split = [&](auto&& arg) {
    if constexpr (std::is_convertible_v<decltype(arg), Option> &&
                  !std::is_convertible_v<decltype(arg), tmpl::Value>) {
      options.emplace_back(std::forward<decltype(arg)>(arg));
    } else {
      values.emplace_back(std::forward<decltype(arg)>(arg));
    }
  };
  (split(std::forward<Args>(args)), ...);
  (void)split;  // unused when there are no arguments
  return PrintfValues(format, values, options);
}

// Writes "✔ Name: value" and a line break to standard error: the tick in
// green, the name and colon in bold. The template is named after `name`;
// WithPrintTemplate replaces it and receives an object of Name and Value.
// Errors as for Printf.
base::Status PrintSelected(std::string_view name, const tmpl::Value& value,
                           const std::vector<Option>& options = {});

struct Choice {
  size_t index = 0;
  std::string item;  // the chosen item's ordinary text form
};

// Where a prompt takes its terminal from and writes to.
struct PromptIo {
  std::string tty_path = "/dev/tty";
  Writer* out = nullptr;  // nullptr: Stderr()
};

// Lets the user choose one of `items` on the terminal, five entries a page,
// with the arrow keys and Enter, drawn with SelectTemplates(label) or the
// templates an option sets. The terminal is prepared as PreparedTerminal
// describes (its error is returned unchanged, at once, when there is no
// terminal) and restored on every path. Errors of the widget are wrapped as
// "error running prompt: ..."; Ctrl-C reads "error running prompt: ^C",
// Ctrl-D or the end of input "error running prompt: ^D".
base::Result<Choice> Select(std::string_view label, const std::vector<tmpl::Value>& items,
                            const std::vector<Option>& options = {}, const PromptIo& io = {});

}  // namespace trel::ui

#endif  // TREL_UI_UI_H_
