// JSON reading rules shared by every format the system reads.
//
// Documents are parsed with nlohmann/json; these helpers then apply the rules
// of our formats:
//  - a key is matched exactly, else without regard to ASCII case;
//  - unknown keys are ignored (callers only look up the keys they know);
//  - a missing key or a null value leaves the destination untouched, so a null
//    list reads as an empty list;
//  - a value of the wrong JSON type, or a number that is not an integer within
//    the destination's range, is an error naming the key.
// All functions are pure and thread-safe.
#ifndef TREL_BASE_JSON_H_
#define TREL_BASE_JSON_H_

#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"

namespace trel::base {

using Json = nlohmann::json;

// Parses a whole document. Error: "invalid JSON: <parser's message>", or
// "unexpected end of JSON input" for empty or truncated input.
Result<Json> ParseJson(std::string_view text);

// Checks the syntax of a whole document without building it (memory does not
// grow with the text). Error: exactly ParseJson's for the same text.
Status CheckJsonSyntax(std::string_view text);

// As CheckJsonSyntax for the text `in` reads to its end, read as it comes:
// memory stays bounded whatever the text's size (one bit a nesting level).
// The error for given bytes is exactly the one CheckJsonSyntax gives for
// them, positions included.
Status CheckJsonSyntax(std::istream& in);

// The member named `key` of an object: exact match first, else the first
// member whose name equals `key` without regard to ASCII case. nullptr when
// absent or when `object` is not an object.
const Json* FindMember(const Json& object, std::string_view key);

// The JSON type name used in messages: "string", "number", "bool", "array",
// "object", "null".
std::string JsonTypeName(const Json& value);

// The error for a value of the wrong type:
// `json: cannot unmarshal <got> into "<key>" of type <want>`.
Error TypeError(const Json& value, std::string_view key, std::string_view want);
// The same error for a value whose type name (as JsonTypeName) is `got`.
Error TypeErrorOf(std::string_view got, std::string_view key, std::string_view want);

// The error for a number outside an integer type (or not an integer):
// `json: cannot unmarshal number <number> into "<key>" of type <type>`, where
// `number` is the value as Json::dump writes it and `type` "int32",
// "uint32", ...
Error RangeError(std::string_view number, std::string_view key, std::string_view type);

// Decoders for one member of `object` (the object itself must be an object or
// null; a null object decodes nothing).
Status DecodeString(const Json& object, std::string_view key, std::string* out);
Status DecodeBool(const Json& object, std::string_view key, bool* out);
Status DecodeInt64(const Json& object, std::string_view key, int64_t min, int64_t max,
                   int64_t* out);
Status DecodeUint64(const Json& object, std::string_view key, uint64_t max, uint64_t* out);

template <typename Int>
Status DecodeInteger(const Json& object, std::string_view key, Int* out) {
  if constexpr (std::numeric_limits<Int>::is_signed) {
    int64_t v = *out;
    TREL_RETURN_IF_ERROR(DecodeInt64(object, key, std::numeric_limits<Int>::min(),
                                     std::numeric_limits<Int>::max(), &v));
    *out = static_cast<Int>(v);
  } else {
    uint64_t v = *out;
    TREL_RETURN_IF_ERROR(DecodeUint64(object, key, std::numeric_limits<Int>::max(), &v));
    *out = static_cast<Int>(v);
  }
  return Status::Ok();
}

// Checks that a document (or member) is an object or null; `what` names it in
// the error.
Status RequireObject(const Json& value, std::string_view what);

// Writes a parsed document (Json, or nlohmann::ordered_json to keep the
// members in the order they were read) through the shared encoder. Integers
// keep their digits; a float is written in its shortest form, so 1.0 becomes
// 1; strings get the encoder's escapes.
template <typename BasicJson>
void WriteJson(JsonWriter& w, const BasicJson& v) {
  using Type = typename BasicJson::value_t;
  switch (v.type()) {
    case Type::object:
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        WriteJson(w, item);
      }
      w.EndObject();
      break;
    case Type::array:
      w.BeginArray();
      for (const auto& item : v) WriteJson(w, item);
      w.EndArray();
      break;
    case Type::string: w.String(v.template get_ref<const std::string&>()); break;
    case Type::boolean: w.Bool(v.template get<bool>()); break;
    case Type::number_integer: w.Int(v.template get<int64_t>()); break;
    case Type::number_unsigned: w.Uint(v.template get<uint64_t>()); break;
    case Type::number_float: w.Double(v.template get<double>()); break;
    default: w.Null(); break;  // null, and kinds no parse produces
  }
}

}  // namespace trel::base

#endif  // TREL_BASE_JSON_H_
