// The list selection widget: draws a label, a page of entries and a help
// line, moves with the arrow keys and returns the entry confirmed with
// Enter, leaving the Selected line on the screen.
#ifndef TREL_UI_LIST_H_
#define TREL_UI_LIST_H_

#include <cstddef>
#include <vector>

#include "base/result.h"
#include "tmpl/value.h"
#include "ui/ui.h"
#include "ui/writer.h"

namespace trel::ui {

struct ListConfig {
  tmpl::Value label;
  std::vector<tmpl::Value> items;
  SelectTemplateSet templates;
  size_t page_size = 5;
};

// Runs the widget, reading keys from `in_fd` (switched to raw input for the
// run when it is a terminal, and switched back on every path) and writing
// everything to `out`. A template that cannot be applied to its value shows
// the value's plain text form instead. Keys: up and down move by one entry,
// right and left by one page, Enter confirms; others ring the bell.
// Errors: "^C" (Ctrl-C), "^D" (Ctrl-D or end of input), a template parse
// error, an empty list ("no items to select"), read and write errors.
base::Result<size_t> RunList(const ListConfig& config, int in_fd, Writer& out);

}  // namespace trel::ui

#endif  // TREL_UI_LIST_H_
