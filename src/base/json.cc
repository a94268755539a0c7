/*
 * Parses JSON text into a tree or only checks its syntax, and reads typed members out of parsed
 * objects. Building and checking both pass the parser's exceptions through one translation, so
 * their messages agree. The member decoders share one sequence: find the member, return Ok without
 * writing if it is absent or null, test type and range, and store only a value that passed.
 * Nothing is kept between calls.
 */
#include "base/json.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"
#include <optional>

namespace trel::base {

namespace {

// The error text ParseJson gives for an exception of the parser.
Error ParseFailure(const Json::exception& e) {
  // nlohmann reports truncated input as an unexpected end of input.
  std::string what = e.what();
  if (what.find("unexpected end of input") != std::string::npos) {
    return Error("unexpected end of JSON input");
  }
  // Drop the "[json.exception.parse_error.101] " tag.
  size_t tag = what.find("] ");
  // The first "] " closes the tag, so a later one inside quoted input is left alone. Adding 2
  // skips the bracket and the space; a message without a tag stays whole.
  if (tag != std::string::npos) what = what.substr(tag + 2);
  // The parser repeats the token it stopped at, which may be most of the
  // input: keep only the start of it.
  constexpr std::string_view kLastRead = "; last read: '";
  // The order of the tests matters: a successful find proves the string is not empty, which back()
  // requires.
  if (size_t at = what.find(kLastRead); at != std::string::npos && what.back() == '\'') {
    const size_t start = at + kLastRead.size();
    // The length leaves out the closing quote, which is put back after clipping.
    const std::string token = what.substr(start, what.size() - 1 - start);
    what = what.substr(0, start) + Clip(token) + "'";
  }
  return Error("invalid JSON: " + what);
}

// Accepts every value and keeps nothing; stops at the first error, which the
// parser hands over as the exception the document parser would throw.
class SyntaxChecker final : public nlohmann::json_sax<Json> {
 public:
  // Returning true from a callback tells the parser to go on, so the values themselves are never
  // examined.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The error is translated and stored here because sax_parse itself reports failure only as a
    // bool. Returning false then ends the parse.
    error_ = ParseFailure(e);
    return false;
  }

  Status status() const { return error_ ? Status(*error_) : Status::Ok(); }

 private:
  std::optional<Error> error_;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  try {
    // The iterators bound the read, so the text needs no terminating NUL.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // parse_error for bad syntax, out_of_range for numbers that overflow a
    // double (1e999): both are bad input, never a crash.
    return ParseFailure(e);
  }
}

Status CheckJsonSyntax(std::string_view text) {
  SyntaxChecker checker;
  try {
    // The bool result is dropped: a rejected text has already left its error in the checker, and
    // status() returns it.
    Json::sax_parse(text.begin(), text.end(), &checker);
  } catch (const Json::exception& e) {
    return ParseFailure(e);
  }
  return checker.status();
}

Status CheckJsonSyntax(std::istream& in) {
  SyntaxChecker checker;
  try {
    Json::sax_parse(in, &checker);
  } catch (const Json::exception& e) {
    return ParseFailure(e);
  }
  return checker.status();
}

// The result points into `object` and holds only while that member exists. Json keeps members
// sorted by name, so the fallback takes the first in byte order, not document order: with "NAME"
// and "Name" present, looking up "name" gives "NAME". A key that is absent costs a scan of the
// whole object.
const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    // The library keeps three kinds of number, which messages do not tell apart.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

Error TypeError(const Json& value, std::string_view key, std::string_view want) {
  return TypeErrorOf(JsonTypeName(value), key, want);
}

Error TypeErrorOf(std::string_view got, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into \"{}\" of type {}", got, key, want));
}

Error RangeError(std::string_view number, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal number {} into \"{}\" of type {}", Clip(number),
                           key, type));
}

Status DecodeString(const Json& object, std::string_view key, std::string* out) {
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  // This test must come before get_ref, which throws when the stored type is not a string.
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get_ref<const std::string&>();
  return Status::Ok();
}

Status DecodeBool(const Json& object, std::string_view key, bool* out) {
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return Status::Ok();
}

Status DecodeInt64(const Json& object, std::string_view key, int64_t min, int64_t max,
                   int64_t* out) {
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  // The type name is chosen from max alone, and any limit other than the three listed reads as
  // "int8". Callers should therefore pass the exact limits of an integer type, as DecodeInteger
  // does.
  auto range_error = [&] {
    return RangeError(v->dump(), key,
                      max == INT64_MAX   ? "int64"
                      : max == INT32_MAX ? "int32"
                      : max == INT16_MAX ? "int16"
                                         : "int8");
  };
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values, and
  // reading 9223372036854775808 as int64_t would turn it negative. Such a value cannot be below
  // zero, so only max is compared; this relies on min being at most zero and max not being
  // negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return range_error();
    *out = static_cast<int64_t>(u);
    return Status::Ok();
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    // Negative numbers from parsed text arrive here: for int8, -128 passes and -129 is an error.
    if (i < min || i > max) return range_error();
    *out = i;
    return Status::Ok();
  }
  // The parser stores 1.0 and 1e3 as floats, so they are refused although they are whole. An
  // integer too large for 64 bits also becomes a float and ends here.
  if (v->is_number_float()) return range_error();
  return TypeError(*v, key, "integer");
}

Status DecodeUint64(const Json& object, std::string_view key, uint64_t max, uint64_t* out) {
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  auto range_error = [&] {
    return RangeError(v->dump(), key,
                      max == UINT64_MAX   ? "uint64"
                      : max == UINT32_MAX ? "uint32"
                      : max == UINT16_MAX ? "uint16"
                                          : "uint8");
  };
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > max) return range_error();
    *out = u;
    return Status::Ok();
  }
  // Unsigned values have already returned, so an integer here is a signed one, such as a parsed
  // -1, and is reported as out of range rather than as a wrong type.
  if (v->is_number_integer() || v->is_number_float()) return range_error();
  return TypeError(*v, key, "unsigned integer");
}

Status RequireObject(const Json& value, std::string_view what) {
  // Null passes because FindMember finds nothing in it, so the decoders then leave every
  // destination as it was.
  if (value.is_object() || value.is_null()) return Status::Ok();
  return TypeError(value, what, "object");
}

}  // namespace trel::base
