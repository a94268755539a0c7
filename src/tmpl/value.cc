/*
 * Holds one template value in a variant and answers questions about it by switching on the
 * alternative in use. kind() turns the variant's index into an enum, and truth, type names, text
 * and field lookup build on it. The accessors abort on a mismatch, so callers test the kind first.
 * Lists, maps and objects sit behind shared pointers to const data.
 */
#include "tmpl/value.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/float_text.h"

namespace trel::tmpl {

// The cast to double rounds to a representable value, so large inputs may lose low digits:
// 9223372036854775809 (2^63 + 1) is kept as 9223372036854775808.
Value::Value(uint64_t v) {
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    v_ = static_cast<double>(v);
  } else {
    v_ = static_cast<int64_t>(v);
  }
}

Value Value::Strings(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& s : items) list.emplace_back(s);
  return Value(std::move(list));
}

// The null callback marks an object with fixed fields: Field() searches the fields only when there
// is no callback.
Value Value::Object(Fields fields, std::string type_name) {
  Value v;
  v.v_ = std::make_shared<const ObjectData>(
      ObjectData{std::move(fields), nullptr, std::move(type_name)});
  return v;
}

Value Value::Object(FieldFunc get, std::string type_name) {
  Value v;
  v.v_ = std::make_shared<const ObjectData>(ObjectData{{}, std::move(get), std::move(type_name)});
  return v;
}

Value::Kind Value::kind() const {
  // The cases follow the order of the alternatives in v_; inserting or moving one there shifts the
  // numbers here.
  switch (v_.index()) {
    case 0: return Kind::kNil;
    case 1: return Kind::kBool;
    case 2: return Kind::kInt;
    case 3: return Kind::kFloat;
    case 4: return Kind::kString;
    case 5: return Kind::kList;
    case 6: return Kind::kMap;
    default: return Kind::kObject;
  }
}

namespace {
// The result refers into the variant, so it is valid only until that Value is assigned to or
// destroyed.
template <typename T>
const T& Get(const auto& v) {
  const T* p = std::get_if<T>(&v);
  if (p == nullptr) std::abort();
  return *p;
}
}  // namespace

bool Value::as_bool() const { return Get<bool>(v_); }
int64_t Value::as_int() const { return Get<int64_t>(v_); }
double Value::as_float() const { return Get<double>(v_); }
const std::string& Value::as_string() const { return Get<std::string>(v_); }
const List& Value::as_list() const { return *Get<std::shared_ptr<const List>>(v_); }
const Map& Value::as_map() const { return *Get<std::shared_ptr<const Map>>(v_); }

std::optional<Value> Value::Field(std::string_view name) const {
  if (kind() == Kind::kMap) {
    const Map& m = as_map();
    auto it = m.find(name);
    // An engaged optional holding nil: a missing key counts as found, while nullopt further down
    // means there is no such field.
    if (it == m.end()) return Value();
    return it->second;
  }
  if (kind() != Kind::kObject) return std::nullopt;
  const ObjectData& obj = *std::get<std::shared_ptr<const ObjectData>>(v_);
  if (obj.get) return obj.get(name);
  // A linear search in declaration order; with duplicate names the first one wins.
  for (const auto& [key, value] : obj.fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kObject: return std::get<std::shared_ptr<const ObjectData>>(v_)->type_name;
  }
  return "";
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil: return false;
    case Kind::kBool: return as_bool();
    case Kind::kInt: return as_int() != 0;
    // NaN differs from 0 and so counts as true; -0.0 equals 0 and is false.
    case Kind::kFloat: return as_float() != 0;
    case Kind::kString: return !as_string().empty();
    case Kind::kList: return !as_list().empty();
    case Kind::kMap: return !as_map().empty();
    case Kind::kObject: return true;
  }
  return false;
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return as_bool() ? "true" : "false";
    case Kind::kInt: return std::to_string(as_int());
    case Kind::kFloat: return FormatFloat(as_float());
    case Kind::kString: return as_string();
    // Elements are rendered recursively and without quotes, so {"a b"} and {"a", "b"} both give
    // "[a b]".
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& v : as_list()) {
        if (!first) out += ' ';
        first = false;
        out += v.String();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : as_map()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + value.String();
      }
      return out + "]";
    }
    // Only the values are printed, without names: fields x=1, y=2 give "{1 2}".
    case Kind::kObject: {
      const ObjectData& obj = *std::get<std::shared_ptr<const ObjectData>>(v_);
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : obj.fields) {
        if (!first) out += ' ';
        first = false;
        out += value.String();
      }
      return out + "}";
    }
  }
  return "";
}

std::string FormatFloat(double v) { return base::FormatFloat(v); }

}  // namespace trel::tmpl
