// The data a template reads: a small variant value.
//
// A Value is nil, a boolean, an integer, a floating-point number, a text, a
// list, a map (text keys, missing keys read as nil), or an object with named
// fields. An object is either a fixed set of fields or a callback that
// produces a field on demand; asking an object for a field it does not have
// is an execution error, as it is for any value that is not a map or an
// object. Lists, maps and objects share their contents between copies, so
// copying a Value is cheap; Values are immutable and safe to share between
// threads once built (a callback object is as thread-safe as its callback).
#ifndef TREL_TMPL_VALUE_H_
#define TREL_TMPL_VALUE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trel::tmpl {

class Value;

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// Named fields in their declaration order (the order they print in).
using Fields = std::vector<std::pair<std::string, Value>>;
// Produces the field of the given name, or nullopt when there is none.
using FieldFunc = std::function<std::optional<Value>(std::string_view name)>;

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kMap, kObject };

  Value() = default;                             // nil
  Value(bool v) : v_(v) {}                       // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v) : v_(v) {}                    // NOLINT
  Value(uint64_t v);                          // NOLINT: a float when it exceeds the integers' range
  Value(double v) : v_(v) {}                  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                       // NOLINT
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}  // NOLINT
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}    // NOLINT

  // A list of texts.
  static Value Strings(const std::vector<std::string>& items);
  // An object with these fields; `type_name` names it in error messages.
  static Value Object(Fields fields, std::string type_name = "object");
  // An object whose fields come from `get`.
  static Value Object(FieldFunc get, std::string type_name = "object");

  Kind kind() const;
  bool is_nil() const { return kind() == Kind::kNil; }

  // Accessors for the kind at hand; a wrong kind is a programming error and
  // aborts.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;
  const std::string& as_string() const;
  const List& as_list() const;
  const Map& as_map() const;

  // The field of an object or the entry of a map (nil when the map lacks
  // the key). nullopt: not an object or map, or an object without that
  // field.
  std::optional<Value> Field(std::string_view name) const;

  // The name of the value's type for messages: "string", "int", "float64",
  // "bool", "list", "map", "nil" or the object's type name.
  std::string TypeName() const;

  // Go templates' notion of truth: false, 0, nil and empty texts, lists and
  // maps are false; every object is true.
  bool Truth() const;

  // The ordinary text form, as a template prints it: texts as they are,
  // numbers in their shortest form (FormatFloat), lists "[a b]", maps
  // "map[k:v]" in key order, objects "{a b}" with the fields in order (an
  // object built on a callback prints "{}"), nil "<nil>".
  std::string String() const;

 private:
  struct ObjectData {
    Fields fields;
    FieldFunc get;
    std::string type_name;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const ObjectData>>
      v_;
};

// base::FormatFloat: the shortest form that reads back exactly, in exponent
// notation when the decimal exponent is below -4 or at least 6: 1e+06,
// 123456, 0.5, 1e-05.
std::string FormatFloat(double v);

}  // namespace trel::tmpl

#endif  // TREL_TMPL_VALUE_H_
