/*
 * Checks the JSON decoders, the syntax check and the writer against literal documents. Decoder
 * cases parse a text and then pull single fields out of it into typed variables. The syntax check
 * is held to the parser: a text that ParseJson refuses has to give the same message when checked
 * from a string and from a stream. Writer cases compare the whole output, so layout, key order and
 * escapes are pinned together.
 */
#include "base/json.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trel::base {
namespace {

// "CRT" comes before "crt" both in the text and in sorted order, so a lookup that took the first
// match without regard to case would give "upper". A key that is absent counts as success and
// leaves the variable as it was, which is how callers keep a default.
TEST(JsonDecode, KeysMatchExactlyThenWithoutCase) {
  auto doc = ParseJson(R"({"CRT": "upper", "Key": "k", "crt": "exact"})");
  ASSERT_TRUE(doc.ok());
  std::string crt, key, host = "keep";
  ASSERT_TRUE(DecodeString(*doc, "crt", &crt).ok());
  ASSERT_TRUE(DecodeString(*doc, "key", &key).ok());
  ASSERT_TRUE(DecodeString(*doc, "host", &host).ok());
  EXPECT_EQ(crt, "exact");
  EXPECT_EQ(key, "k");
  EXPECT_EQ(host, "keep");
}

TEST(JsonDecode, IntegerRangesAndTypes) {
  // The first two values are the largest uint32_t and one past it. A fraction and a quoted number
  // are refused, not converted, while null is accepted.
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"v": 4294967295})", true}, {R"({"v": 4294967296})", false}, {R"({"v": -1})", false},
      {R"({"v": 1.5})", false},       {R"({"v": "1"})", false},        {R"({"v": null})", true},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.doc);
    ASSERT_TRUE(doc.ok());
    uint32_t v = 7;
    EXPECT_EQ(DecodeInteger(*doc, "v", &v).ok(), c.ok) << c.doc;
  }
  // The -1 refused above for a uint32_t is accepted here, so the range follows the type of the
  // output variable.
  auto doc = ParseJson(R"({"g": -1})");
  int32_t g = 0;
  ASSERT_TRUE(DecodeInteger(*doc, "g", &g).ok());
  EXPECT_EQ(g, -1);
}

TEST(JsonDecode, ParseErrors) {
  EXPECT_EQ(ParseJson("").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().Text(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseJson("{]").ok());
  // A number beyond the range of a double is an error, not an exception.
  auto overflow = ParseJson(R"({"crt": 1e999})");
  ASSERT_FALSE(overflow.ok());
  EXPECT_NE(overflow.error().Text().find("invalid JSON: "), std::string::npos);
}

TEST(JsonDecode, SyntaxCheckGivesTheParseError) {
  // Each text fails in its own way, among them a lone surrogate, half a byte order mark, a raw
  // control character and text after the document. Those with line breaks make the reported line
  // and column count, and the last one nests 100000 arrays deep.
  const std::string texts[] = {"",
                               "{\"a\":",
                               "{]",
                               "{\"crt\": 1e999}",
                               "[1,]",
                               "\"\\ud800\"",
                               "{} x",
                               "\xEF\xBB",
                               "{\"a\": \"\x01\"}",
                               "nul",
                               "{\"a\": [1, 2,\n  3, tru]}",
                               "{\"a\": \"\xff\"}",
                               "\n\n  {\"a\": 1,\n \"b\" 2}",
                               std::string(100000, '[')};
  for (const std::string& text : texts) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.ok()) << text.substr(0, 20);
    Status checked = CheckJsonSyntax(text);
    ASSERT_FALSE(checked.ok()) << text.substr(0, 20);
    EXPECT_EQ(checked.error().Text(), parsed.error().Text());
    // Read from a stream, positions and all.
    std::istringstream in(text);
    Status streamed = CheckJsonSyntax(in);
    ASSERT_FALSE(streamed.ok()) << text.substr(0, 20);
    EXPECT_EQ(streamed.error().Text(), parsed.error().Text());
  }
  // The last text is seven bytes long, its NUL included: the NUL ends the input, so the junk
  // behind it is no error, unlike the x in "{} x" above. The explicit length is needed because a
  // plain literal would stop at the NUL.
  const std::string good[] = {"{}", "null", " [1, {\"a\": [true]}] ", "\xEF\xBB\xBF{}",
                              std::string("{}\0junk", 7)};
  for (const std::string& text : good) {
    EXPECT_TRUE(ParseJson(text).ok()) << text;
    EXPECT_TRUE(CheckJsonSyntax(text).ok()) << text;
    std::istringstream in(text);
    EXPECT_TRUE(CheckJsonSyntax(in).ok()) << text;
  }
}

// Long strings are scanned eight bytes at a time: a byte that needs an
// escape is escaped wherever it falls, as it is in a short string.
TEST(JsonWriter, EscapesAtAnyOffsetOfALongString) {
  const std::string specials[] = {
      "\"",       "\\",           "<",   ">", "&", "\n", std::string(1, '\0'), "\x1f", "\x7f",
      "\xC3\xA9", "\xE2\x80\xA8", "\xFF"};
  for (const std::string& special : specials) {
    std::string alone;
    AppendJsonString(&alone, special);
    // What the short string gives, without its quotes, is the expected escape for the long ones.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // Up to 17 bytes on either side put the special at each offset of an eight-byte word at least
    // twice. Longer sequences also straddle two words: with k = 7, \xC3 is the last byte of the
    // first word and \xA9 the first of the second.
    for (size_t k = 0; k < 18; ++k) {
      std::string got;
      AppendJsonString(&got, std::string(k, 'x') + special + std::string(k, 'y'));
      EXPECT_EQ(got, "\"" + std::string(k, 'x') + escaped + std::string(k, 'y') + "\"")
          << k << " " << alone;
    }
  }
}

// Inside an object each value follows its Key; inside an array values stand alone. An empty array
// closes at once as [], where a filled one gets a line for each element.
TEST(JsonWriter, IndentsAndDistinguishesEmptyFromNull) {
  JsonWriter w;
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.EndArray();
  w.Key("none");
  w.Null();
  w.Key("items");
  w.BeginArray();
  w.BeginObject();
  w.Key("n");
  w.Uint(1);
  w.Key("b");
  w.Bool(true);
  w.EndObject();
  w.String("x");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\n  \"list\": [],\n  \"none\": null,\n  \"items\": [\n    {\n      \"n\": 1,\n"
            "      \"b\": true\n    },\n    \"x\"\n  ]\n}");
}

TEST(JsonWriter, CompactLayoutAndParsedDocuments) {
  auto doc = ParseJson(R"({"b": [1, -2, 0.5, {}], "a": {"x": null, "y": "<"}, "c": []})");
  ASSERT_TRUE(doc.ok());
  // The keys come out as a, b, c although the text has b, a, c, because a plain parsed document is
  // kept sorted by key.
  JsonWriter compact(JsonWriter::Layout::kCompact);
  WriteJson(compact, *doc);
  EXPECT_EQ(compact.str(), R"({"a":{"x":null,"y":"\u003c"},"b":[1,-2,0.5,{}],"c":[]})");

  // An ordered document keeps the order it was read in.
  auto ordered = nlohmann::ordered_json::parse(R"({"z": true, "a": [false]})");
  JsonWriter indented;
  WriteJson(indented, ordered);
  EXPECT_EQ(indented.str(), "{\n  \"z\": true,\n  \"a\": [\n    false\n  ]\n}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"caf\xc3\xa9/x", "\"caf\xc3\xa9/x\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace trel::base
