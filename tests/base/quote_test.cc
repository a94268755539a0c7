/*
 * Checks how outside text is made fit for a log line or an error message. Escaping and clipping
 * are separate steps: EscapeControls keeps a text's full length, and Clip shortens it but leaves
 * its bytes as they are. The last test follows a 1 MiB value through Error and ParseJson, whose
 * messages have to stay small.
 */
#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace trel::base {
namespace {

// What a terminal or a line-reading log must never receive raw, and what
// passes unchanged.
TEST(EscapeControlsTest, ControlCharactersBecomeEscapesAndTheRestStays) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"plain text", "status=500, body=forced status 500", "status=500, body=forced status 500"},
      {"short escapes", "a\ab\bc\td\ne\vf\fg\rh", "a\\ab\\bc\\td\\ne\\vf\\fg\\rh"},
      {"a forged log line", "oops\n2024/03/19 01:13:06 TREL-SSH OK",
       "oops\\n2024/03/19 01:13:06 TREL-SSH OK"},
      {"terminal escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"other C0 controls and DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"C1 controls in UTF-8",
       "\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "\\u0080\\u009b2J\\u009f"},
      {"bytes that are not UTF-8", "\x9b\xff\xc3(", "\\x9b\\xff\\xc3("},
      {"a truncated sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"valid UTF-8 stays", "h\xc3\xb4te \xe2\x82\xac \xf0\x9f\x94\x91 \xc2\xa0",
       "h\xc3\xb4te \xe2\x82\xac \xf0\x9f\x94\x91 \xc2\xa0"},
      {"backslashes and quotes are not doubled", R"(flag --proxy="a\x01" \n)",
       R"(flag --proxy="a\x01" \n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.name;
}

TEST(EscapeControlsTest, TheResultIsOneLineOfPrintableText) {
  // In ascending order no lead byte is followed by a continuation byte (after 0xC2 comes 0xC3), so
  // everything from 0x80 up is invalid and has to come out as ASCII escapes.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string out = EscapeControls(every_byte + every_byte);
  for (unsigned char b : out) {
    EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "byte " << static_cast<int>(b);
  }
  // Not clipped: a long text keeps all of it.
  EXPECT_EQ(EscapeControls(std::string(100000, 'x')).size(), 100000u);
}

TEST(ClipTest, KeepsShortValuesAndCutsLongOnesOnASequenceBoundary) {
  // The limit counts the bytes kept; the dots come on top, so a clipped value can be three bytes
  // longer than kMaxQuotedBytes.
  const std::string at_limit(kMaxQuotedBytes, 'a');
  // "é" is two bytes: placed across the cut it is dropped whole.
  const std::string split = std::string(kMaxQuotedBytes - 1, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {at_limit, at_limit},
      {at_limit + "b", at_limit + "..."},
      {split, std::string(kMaxQuotedBytes - 1, 'a') + "..."},
      // Not UTF-8 at all: cut at the limit.
      {std::string(kMaxQuotedBytes + 10, '\x80'), std::string(kMaxQuotedBytes, '\x80') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Clip(c.in), c.want);
  EXPECT_EQ(Quote(at_limit + "b"), "\"" + at_limit + "...\"");
}

// The messages that repeat outside values stay small however large the value.
TEST(ClipTest, MessagesRepeatOnlyTheStartOfAHugeValue) {
  const std::string huge(1 << 20, 'x');
  const Error path = Error::Path("stat", huge, 36);
  // Only the text is clipped; path() still gives callers the full value.
  EXPECT_EQ(path.path(), huge);
  EXPECT_LT(path.Text().size(), 2 * kMaxQuotedBytes);

  // The string is never closed, so the parser reads to the end of the input before it fails, and
  // the token it reports is the whole huge value.
  auto json = ParseJson("{\"crt\": \"" + huge);
  ASSERT_FALSE(json.ok());
  EXPECT_LT(json.error().Text().size(), 2 * kMaxQuotedBytes);
  EXPECT_NE(json.error().Text().find("last read: '\"xxx"), std::string::npos)
      << json.error().Text();
}

}  // namespace
}  // namespace trel::base
