/*
 * Prints template-styled status lines and runs the list prompt. Settings start from defaults, and
 * the caller's options then overwrite them in order. A status line is first built as template
 * text, then parsed and executed, and is written only if both succeed. Select borrows a terminal
 * as standard input, leaves drawing and key reading to the list widget, and gives the terminal
 * back before it looks at the outcome.
 */
#include "ui/ui.h"

#include <unistd.h>

#include "tmpl/template.h"
#include "ui/format.h"
#include "ui/list.h"
#include "ui/style.h"
#include "ui/terminal.h"

namespace trel::ui {
namespace {

// Parses and runs `text` as the template `name` with the colour functions,
// writing the output to standard error.
base::Status RunToStderr(const std::string& name, const std::string& text,
                         const tmpl::Value& data) {
  auto t = tmpl::Template::Parse(name, text, TemplateFuncs());
  if (!t.ok()) return base::Error::Wrap("error parsing template", t.error());
  auto out = t->Execute(data);
  if (!out.ok()) return base::Error::Wrap("error executing template", out.error());
  auto written = BellSkipper(STDERR_FILENO).Write(*out);
  if (!written.ok()) return written.error();
  return base::Status::Ok();
}

Options Apply(Options o, const std::vector<Option>& options) {
  for (const auto& opt : options) {
    // Calling an empty std::function would throw, so it is skipped.
    if (opt) opt(&o);
  }
  return o;
}

}  // namespace

Option WithSelectTemplates(SelectTemplateSet templates) {
  // Copies rather than moves, so the same option can be applied more than once.
  return [t = std::move(templates)](Options* o) { o->select_templates = t; };
}

Option WithPrintTemplate(std::string text) {
  return [t = std::move(text)](Options* o) { o->print_template = t; };
}

// The last template is filled in two stages: Sprintf inserts the icon and label now and leaves
// .Name for the template engine. With the label Env, the middle action becomes {{ "Env:" | bold
// }}.
SelectTemplateSet SelectTemplates(std::string_view label) {
  return {
      .label = IconQuestion() + " {{ . }}: ",
      .active = IconSelect() + " {{ . | underline }}",
      .inactive = "  {{ . }}",
      .selected = Sprintf("{{ %q | green }} {{ \"%s:\" | bold }} {{ .Name }}",
                          {tmpl::Value(IconGood()), tmpl::Value(label)}),
  };
}

SelectTemplateSet NamedSelectTemplates(std::string_view label) {
  return {
      .label = IconQuestion() + " {{.Name}}: ",
      .active = IconSelect() + " {{ .Name | underline }}",
      .inactive = "  {{.Name}}",
      .selected = Sprintf("{{ %q | green }} {{ \"%s:\" | bold }} {{ .Name }}",
                          {tmpl::Value(IconGood()), tmpl::Value(label)}),
  };
}

base::Status PrintfValues(std::string_view format, const std::vector<tmpl::Value>& args,
                          const std::vector<Option>& options) {
  (void)Apply(Options(), options);  // no setting of the record changes Printf
  return RunToStderr("Printf", Sprintf(format, args), tmpl::Value());
}

base::Status PrintSelected(std::string_view name, const tmpl::Value& value,
                           const std::vector<Option>& options) {
  Options o;
  // The line break belongs to this default, so a replacement template has to bring its own.
  o.print_template = Sprintf("{{ %q | green }} {{ .Name | bold }}{{ \":\" | bold }} {{ .Value }}",
                             {tmpl::Value(IconGood())}) +
                     "\n";
  o = Apply(std::move(o), options);
  tmpl::Value data =
      tmpl::Value::Object({{"Name", tmpl::Value(name)}, {"Value", value}}, "selected");
  return RunToStderr(std::string(name), o.print_template, data);
}

base::Result<Choice> Select(std::string_view label, const std::vector<tmpl::Value>& items,
                            const std::vector<Option>& options, const PromptIo& io) {
  Options o;
  o.select_templates = SelectTemplates(label);
  o = Apply(std::move(o), options);

  auto terminal = PreparedTerminal::Prepare(io.tty_path);
  if (!terminal.ok()) return terminal.error();
  ListConfig config{
      .label = tmpl::Value(label),
      .items = items,
      .templates = o.select_templates,
  };
  auto index = RunList(config, STDIN_FILENO, io.out != nullptr ? *io.out : Stderr());
  // Restored before either result is checked, so a failed prompt gives the terminal back too; its
  // error wins over a restore error.
  base::Status restored = (*terminal)->Restore();
  if (!index.ok()) return base::Error::Wrap("error running prompt", index.error());
  if (!restored.ok()) return restored.error();
  // config.items is a copy in the same order, so the index applies to items as well.
  return Choice{*index, items[*index].String()};
}

}  // namespace trel::ui
