/*
 * Runs small templates through the engine and compares the output, or the full error text, with a
 * table of expected strings. Most tests share the functions from TestFuncs and the value built by
 * Data, so a change to either can shift many expected strings at once. Render goes from text to
 * output in one call, while Template::Parse followed by Execute splits the work. The split lets
 * the error tests show at which stage a template fails: before any data is seen, or only once data
 * is applied.
 */
#include "tmpl/template.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trel::tmpl {
namespace {

using ::testing::HasSubstr;

// Helpers the templates call by name; each takes its arguments as a list and gives back a value or
// an error. `fail` ignores its input and returns an error, so a test can see how Execute wraps it.
FuncMap TestFuncs() {
  return {
      {"upper",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         std::string s = args.at(0).String();
         // toupper is undefined for negative values other than EOF, so a char has to pass through
         // unsigned char first.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value(s);
       }},
      {"wrap",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         // A piped value arrives as the last argument: `.Name | wrap "x"` calls this with x and
         // trel and gives x(trel), while `wrap .Name (upper .Inner.Deep)` gives trel(DOWN).
         return Value(args.at(0).String() + "(" + args.at(1).String() + ")");
       }},
      {"fail",
       [](const std::vector<Value>&) -> base::Result<Value> { return base::Error("boom"); }},
  };
}

// The root value for most cases. `{{ . }}` prints its fields in the order listed here, so adding,
// moving or renaming one can change expected text in Renders and ExecuteErrors. The type name App
// also appears in error messages.
Value Data() {
  Value cmd1 = Value::Object(
      {{"Name", Value("register")}, {"Aliases", Value::Strings({"r", "reg"})}}, "Command");
  // The empty alias list drives the cases where join yields nothing and where an inner range takes
  // its else branch.
  Value cmd2 = Value::Object({{"Name", Value("session")}, {"Aliases", Value(List{})}}, "Command");
  Value inner = Value::Object({{"Deep", Value("down")}});
  return Value::Object(
      {
          {"Name", Value("trel")},
          {"Empty", Value("")},
          {"Count", Value(int64_t{3})},
          {"Inner", inner},
          {"Commands", Value(List{cmd1, cmd2})},
          {"Tags", Value(Map{{"b", Value("2")}, {"a", Value("1")}})},
          {"Lazy", Value::Object([](std::string_view name) -> std::optional<Value> {
             // These fields are looked up by callback and cannot be listed, so Lazy prints as {}
             // within `{{ . }}`, yet `.Lazy.Computed` still finds its value.
             if (name == "Computed") return Value("on demand");
             return std::nullopt;
           })},
      },
      "App");
}

// Several results hang on small rules. In `{{-3}}` the dash is a minus sign, because a trim marker
// needs a space after it. Ranging over Tags follows sorted keys and gives 12, although b is listed
// first. Inside a range the dot is the element, while $ stays the root value, hence
// `{{$c.Name}}{{$.Name}}` gives registertrel.
TEST(TemplateTest, Renders) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"{{ . }}", "{trel  3 {down} [{register [r reg]} {session []}] map[a:1 b:2] {}}"},
      {"{{ .Name }}/{{.Count}}", "trel/3"},
      {"{{ .Inner.Deep }}", "down"},
      {"{{ .Lazy.Computed }}", "on demand"},
      {"{{ .Tags.missing }}", "<no value>"},
      {"{{ \"a\\\"b\\n\\x1b[0m✔\" }}", "a\"b\n\x1b[0m✔"},
      {"{{ `raw \\n` }}", "raw \\n"},
      {"{{ 12 }} {{ -1.5 }} {{ true }} {{ 1e6 }}", "12 -1.5 true 1e+06"},
      {"{{ .Name | upper }}", "TREL"},
      {"{{ .Name | wrap \"x\" | upper }}", "X(TREL)"},
      {"{{ wrap .Name (upper .Inner.Deep) }}", "trel(DOWN)"},
      {"{{ range .Commands }}{{ join .Aliases \"+\" }};{{end}}", "r+reg;;"},
      {"{{ len .Commands }} {{ len .Name }}", "2 4"},
      {"{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"{{if .Name}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Empty}}a{{else if .Count}}b{{else}}c{{end}}", "b"},
      {"{{if not .Empty}}n{{end}}{{if and .Name .Count}}a{{end}}{{if or .Empty .Name}}o{{end}}",
       "nao"},
      {"{{if eq .Name \"trel\"}}eq{{end}}{{if ne .Count 3}}ne{{end}}", "eq"},
      {"{{range .Commands}}[{{.Name}}:{{join .Aliases \", \"}}]{{end}}",
       "[register:r, reg][session:]"},
      {"{{range $i, $c := .Commands}}{{$i}}={{$c.Name}} {{end}}", "0=register 1=session "},
      {"{{range $c := .Commands}}{{$c.Name}}{{$.Name}} {{end}}", "registertrel sessiontrel "},
      {"{{range .Tags}}{{.}}{{end}}", "12"},
      {"{{range .Commands}}{{range .Aliases}}x{{else}}none{{end}}{{end}}", "xxnone"},
      {"{{with .Inner}}{{.Deep}}{{else}}no{{end}}", "down"},
      {"{{$n := .Name}}{{with .Inner}}{{$n}}-{{.Deep}}{{end}}", "trel-down"},
      {"a  {{- .Name -}}  \n b", "atrelb"},
      {"a {{/* note */}}b{{- /* trimmed */ -}} c", "a bc"},
      {"x{{-3}}", "x-3"},
  };
  for (const auto& c : cases) {
    auto out = Render("t", c.text, Data(), TestFuncs());
    // Ends the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// The number after the template name is the line of the failing action: `nosuch` follows one
// newline, so it reports P:2. Unknown function names are caught here too, which is why Parse needs
// the function map and not just Execute.
TEST(TemplateTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{ .Name ", "template: P:1: unclosed action"},
      {"line\n{{ nosuch . }}", "template: P:2: function \"nosuch\" not defined"},
      {"{{if .Name}}x", "template: P:1: unexpected EOF"},
      {"{{end}}", "template: P:1: unexpected {{end}}"},
      {"{{else}}", "template: P:1: unexpected {{else}}"},
      {"{{ \"open }}", "template: P:1: unterminated quoted string"},
      {"{{ $x }}", "template: P:1: undefined variable \"$x\""},
      {"{{ (upper .Name }}", "template: P:1: unclosed left paren"},
      {"{{ }}", "template: P:1: missing value for command"},
      {"{{ .A | }}", "template: P:1: missing value for command"},
      {"{{ \"\\q\" }}", "template: P:1: invalid syntax: \"\\q\""},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("P", c.text, TestFuncs());
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Text(), c.want) << c.text;
  }
}

// The text between < and > is the source of the part that failed: a lone field for `.Name`, but
// the whole pipeline for `. | fail`. A value's type name ends up in the message, so the same
// missing field reads as type string for a text and type App for Data().
TEST(TemplateTest, ExecuteErrors) {
  struct Case {
    const char* text;
    Value data;
    const char* want;
  } cases[] = {
      {"{{ .Name }}", Value("plain"),
       "template: E:1: executing \"E\" at <.Name>: can't evaluate field Name in type string"},
      {"x\n{{ .Nope }}", Data(),
       "template: E:2: executing \"E\" at <.Nope>: can't evaluate field Nope in type App"},
      {"{{ .Name }}", Value(),
       "template: E:1: executing \"E\" at <.Name>: nil pointer evaluating .Name"},
      {"{{ . | fail }}", Value(1),
       "template: E:1: executing \"E\" at <. | fail>: error calling fail: boom"},
      {"{{ .Name | .Name }}", Data(),
       "template: E:1: executing \"E\" at <.Name | .Name>: can't give argument to non-function "
       ".Name"},
      {"{{range .Count}}{{end}}", Data(),
       "template: E:1: executing \"E\" at <range .Count>: range can't iterate over 3"},
      {"{{ len .Count }}", Data(),
       "template: E:1: executing \"E\" at <len .Count>: error calling len: len of type int"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("E", c.text, TestFuncs());
    // Parsing has to succeed first, which proves that these faults depend on the data or on a
    // call's result.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
    auto out = t->Execute(c.data);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().Text(), c.want) << c.text;
  }
}

TEST(TemplateTest, CallerFunctionsOverrideBuiltinsAndTemplatesAreReusable) {
  FuncMap funcs = {
      {"len", [](const std::vector<Value>&) -> base::Result<Value> { return Value("mine"); }}};
  // The builtin len would give 4 for trel, so the text `mine` can only come from the caller's
  // function.
  auto t = Template::Parse("o", "{{ len .Name }}", funcs);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->Execute(Data()), "mine");
  // A second run of the same parsed template gives the same text, so Execute must not use up or
  // alter what Parse built.
  EXPECT_EQ(*t->Execute(Data()), "mine");
  EXPECT_EQ(t->name(), "o");
  // A variable declared inside a block is gone after it.
  auto scoped = Render("s", "{{with .Inner}}{{$d := .Deep}}{{end}}{{$d}}", Data());
  ASSERT_FALSE(scoped.ok());
  EXPECT_THAT(scoped.error().Text(), HasSubstr("undefined variable: $d"));
}

}  // namespace
}  // namespace trel::tmpl
