// A small text template engine for status lines, prompts and help pages.
//
// The language is a subset of Go's text/template:
//   text {{ pipeline }} text            prints the pipeline's value
//   {{ . }}  {{ .Field }}  {{ .A.B }}    the data (dot) and its fields
//   {{ "text" }} {{ `raw` }} {{ 12 }} {{ 1.5 }} {{ true }} {{ nil }}
//   {{ .Name | bold }}                   pipes: the value becomes the last
//                                        argument of the next function
//   {{ join .Names ", " }} {{ len (join .A "") }}   calls, parenthesised pipes
//   {{ if P }}..{{ else if P }}..{{ else }}..{{ end }}
//   {{ range P }}..{{ else }}..{{ end }} dot is each element of a list, or
//                                        each value of a map in key order
//   {{ range $i, $e := P }}, {{ range $e := P }}, {{ with P }}..{{ end }}
//   {{ $x := P }}  {{ $x.Field }}  {{ $ }} (the data the template started with)
//   {{- and -}} trim the white space before or after the action
//   {{/* a comment */}}
// Built-in functions: len, join (list, separator), not, and, or, eq, ne.
// The caller's functions are named at parse time and take precedence.
//
// Printing: texts as they are, nil as "<no value>", other values in their
// ordinary text form (Value::String).
//
// Errors are values. Parse errors read "template: NAME:LINE: reason";
// execution errors "template: NAME:LINE: executing \"NAME\" at <SOURCE>:
// reason", e.g. "can't evaluate field Name in type string". A failed
// execution yields no text.
//
// A Template is immutable after Parse; copies share the parsed form, and one
// template may be executed from several threads at once when its functions
// allow it.
#ifndef TREL_TMPL_TEMPLATE_H_
#define TREL_TMPL_TEMPLATE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tmpl/value.h"

namespace trel::tmpl {

// A template function. An error it returns ends the execution, wrapped as
// "error calling NAME: ...".
using Func = std::function<base::Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Tree;  // the parsed form

class Template {
 public:
  // Parses `text`; the template is called `name` in messages.
  static base::Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs = {});

  const std::string& name() const;

  // Executes the template with `data` as dot and returns the text.
  base::Result<std::string> Execute(const Value& data = Value()) const;

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

// Parses and executes in one step; errors of either step.
base::Result<std::string> Render(std::string name, std::string_view text, const Value& data,
                                 FuncMap funcs = {});

}  // namespace trel::tmpl

#endif  // TREL_TMPL_TEMPLATE_H_
