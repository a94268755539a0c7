/*
 * Checks the escape codes that style terminal text and the print functions that build on them. A
 * print call first fills the % verbs, then renders the resulting text as a template, and writes to
 * standard error only when both template stages succeed. The tests capture that stream to compare
 * exact bytes. The remaining tests send a bell-dropping writer's output through a pipe and check
 * the template texts used by selection prompts.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/format.h"
#include "ui/style.h"
#include "ui/ui.h"
#include "ui/writer.h"

namespace trel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out in bytes so that expected strings do not lean on IconGood, which is itself under
// test.
const std::string kGreenTick = "\x1b[32m✔\x1b[0m";

TEST(StyleTest, SymbolsAndFunctions) {
  EXPECT_EQ(Style("x", {1, 31}), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(Style("x\x1b[0m", {1}), "\x1b[1mx\x1b[0m");  // no second reset
  EXPECT_EQ(IconQuestion(), "\x1b[34m?\x1b[0m");
  EXPECT_EQ(IconGood(), kGreenTick);
  EXPECT_EQ(IconWarn(), "\x1b[33m⚠\x1b[0m");
  EXPECT_EQ(IconBad(), "\x1b[31m✗\x1b[0m");
  EXPECT_EQ(IconSelect(), "\x1b[1m▸\x1b[0m");
  struct Case {
    const char* fn;
    const char* code;
  } cases[] = {{"black", "30"},    {"white", "37"}, {"bgBlack", "40"}, {"bgMagenta", "45"},
               {"bgWhite", "47"},  {"bold", "1"},   {"faint", "2"},    {"italic", "3"},
               {"underline", "4"}, {"cyan", "36"}};
  for (const auto& c : cases) {
    // Each function is reached by name through the template map: the bold case renders `{{ 42 |
    // bold }}`. Using an integer shows that the functions accept values other than text.
    auto out = tmpl::Render("t", std::string("{{ 42 | ") + c.fn + " }}", {}, TemplateFuncs());
    ASSERT_TRUE(out.ok()) << c.fn;
    EXPECT_EQ(*out, std::string("\x1b[") + c.code + "m42\x1b[0m") << c.fn;
  }
}

TEST(FormatTest, GoVerbs) {
  EXPECT_EQ(Sprintf("%s=%d %v %q 100%%",
                    {tmpl::Value("a"), tmpl::Value(3), tmpl::Value(1e6), tmpl::Value("x\"\n")}),
            "a=3 1e+06 \"x\\\"\\n\" 100%");
  // Too few or too many arguments do not raise an error; the mismatch shows up in the text itself.
  EXPECT_EQ(Sprintf("%s %s", {tmpl::Value("a")}), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", {tmpl::Value(1)}), "x%!(EXTRA 1)");
  // Control bytes are quoted as escapes the template engine reads back.
  EXPECT_EQ(Sprintf("%q", {tmpl::Value(IconGood())}), "\"\\x1b[32m✔\\x1b[0m\"");
}

TEST(PrintTest, PrintfAppliesTemplateActions) {
  struct Case {
    std::string format;
    std::vector<tmpl::Value> args;
    std::string want;
  } cases[] = {
      {"cannot set '%s' attribute in config files\n",
       {tmpl::Value("authority")},
       "cannot set 'authority' attribute in config files\n"},
      {"plain {{ \"ok\" | green }} text", {}, "plain \x1b[32mok\x1b[0m text"},
      {"%s and {{ %q | bold }}", {tmpl::Value("a"), tmpl::Value("b")}, "a and \x1b[1mb\x1b[0m"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // Verbs are filled before the template is parsed, so `{{ %q | bold }}` with b becomes `{{ "b"
    // | bold }}`. The quotes from %q matter: %s would leave a bare b, which the parser would look
    // up as a function.
    base::Status s = PrintfValues(c.format, c.args);
    // The capture ends before the ASSERT, which could otherwise leave the test with standard error
    // still redirected.
    std::string got = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(got, c.want);
  }
  // The variadic form takes values and options in any mix.
  testing::internal::CaptureStderr();
  // The option is set aside and uses up no verb, so x fills %s and 7 fills %d. Its template has no
  // effect on Printf.
  ASSERT_TRUE(Printf("%s-%d\n", "x", WithPrintTemplate("ignored"), 7).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "x-7\n");
}

TEST(PrintTest, PrintfErrors) {
  testing::internal::CaptureStderr();
  // The broken action comes from the argument: what gets parsed is `value {{ oops`, so braces in
  // an argument count as template source.
  base::Status parse = Printf("value %s", "{{ oops");
  base::Status exec = Printf("{{ .Name }}");
  // Neither failure prints anything, not even the plain text ahead of the bad action.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().Text(), "error parsing template: template: Printf:1: unclosed action");
  ASSERT_FALSE(exec.ok());
  EXPECT_THAT(exec.error().Text(), StartsWith("error executing template: template: Printf:1:"));
}

TEST(PrintTest, PrintSelected) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(PrintSelected("Context", tmpl::Value("dev")).ok());
  // Green is applied to a tick that is already green. It ends in a reset and Style adds no second
  // one, so the code 32 appears twice but the reset once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\x1b[32m" + kGreenTick + " \x1b[1mContext\x1b[0m\x1b[1m:\x1b[0m dev\n");

  testing::internal::CaptureStderr();
  // A custom template sees both .Name and .Value, and no newline is added after it.
  ASSERT_TRUE(PrintSelected("n", tmpl::Value(2), {WithPrintTemplate("{{.Name}}={{.Value}}")}).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "n=2");

  testing::internal::CaptureStderr();
  // The name passed in also names the template, which is how `mine` gets into the error text.
  base::Status bad = PrintSelected("mine", tmpl::Value(2), {WithPrintTemplate("{{ .Nope }}")});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("error executing template: template: mine:1:"));
}

TEST(WriterTest, SkipsALoneBell) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  BellSkipper w(fds[1]);
  auto bell = w.Write("\a");
  ASSERT_TRUE(bell.ok());
  // A bell on its own is dropped and counted as zero bytes written, still a success. A bell next
  // to other bytes goes through whole, as the next write shows with 2.
  EXPECT_EQ(*bell, 0u);
  auto two = w.Write("a\a");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, 2u);
  ASSERT_TRUE(w.Close().ok());
  char buf[16];
  // The write end is closed by now, so this read cannot hang even if nothing got through. A leaked
  // first bell would show up as an extra byte in front.
  ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "a\a");
  close(fds[0]);
  // Closed: writing fails with the system's reason.
  auto closed = w.Write("x");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "write: bad file descriptor");
}

TEST(TemplatesTest, SelectTemplateSets) {
  SelectTemplateSet plain = SelectTemplates("Pick");
  EXPECT_EQ(plain.label, IconQuestion() + " {{ . }}: ");
  EXPECT_EQ(plain.inactive, "  {{ . }}");
  // The set holds template source to be rendered later, so the icon and label are embedded as
  // string literals, with the escape byte written out as \x1b.
  EXPECT_EQ(plain.selected,
            "{{ \"\\x1b[32m✔\\x1b[0m\" | green }} {{ \"Pick:\" | bold }} {{ .Name }}");
  SelectTemplateSet named = NamedSelectTemplates("Context");
  EXPECT_EQ(named.active, IconSelect() + " {{ .Name | underline }}");
  auto sel = tmpl::Render("s", named.selected, tmpl::Value::Object({{"Name", tmpl::Value("dev")}}),
                          TemplateFuncs());
  ASSERT_TRUE(sel.ok()) << sel.error().Text();
  // Label and colon share one bold run here, unlike the PrintSelected default, which styles them
  // separately.
  EXPECT_EQ(*sel, "\x1b[32m" + kGreenTick + " \x1b[1mContext:\x1b[0m dev");
}

}  // namespace
}  // namespace trel::ui
