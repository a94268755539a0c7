// The option kinds beyond text, switch and text list: a switch that defaults
// to true, integers (signed and unsigned, 64-bit), floating point,
// durations, integer lists, and options of a caller-defined value type.
//
// Numbers are read as Go's strconv reads them: integers and unsigned
// integers with an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal) and underscores between digits after a prefix; integer lists in
// base 10; floating point in decimal or exponent form ("1e+06") and Inf/NaN
// (no hexadecimal floats).
// A value outside the type's range or not a number fails with "parse
// error" (the parser adds the option name). Like the kinds of flag.h,
// definitions are immutable and every parse gets fresh values.
#ifndef TREL_CLI_FLAG_KINDS_H_
#define TREL_CLI_FLAG_KINDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "cli/flag.h"

namespace trel::cli {

// Go's strconv.ParseInt / ParseUint with base 0 or 10, and ParseFloat.
base::Result<int64_t> ParseInt(std::string_view text, int base);
base::Result<uint64_t> ParseUint(std::string_view text, int base);
base::Result<double> ParseFloat(std::string_view text);

// A switch whose default is true.
class BoolTFlag : public BoolFlag {
 public:
  explicit BoolTFlag(FlagInfo info) : BoolFlag(std::move(info), true) {}
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<BoolTFlag>(*this); }
};

// A value of one scalar type; `Traits` names the type, its parser and its
// text form.
template <typename Traits>
class ScalarValue : public Value {
 public:
  using Type = typename Traits::Type;
  explicit ScalarValue(Type v) : value_(v) {}
  base::Status Set(std::string_view text) override {
    auto r = Traits::Parse(text);
    if (!r.ok()) return r.error();
    value_ = *r;
    return base::Status::Ok();
  }
  std::string String() const override { return Traits::Format(value_); }
  Type value() const { return value_; }

 private:
  Type value_;
};

template <typename Traits>
class ScalarFlag : public Flag {
 public:
  using Type = typename Traits::Type;
  explicit ScalarFlag(FlagInfo info, Type default_value = Type{})
      : Flag(std::move(info)), default_(default_value) {}
  std::unique_ptr<Value> NewValue() const override {
    return std::make_unique<ScalarValue<Traits>>(default_);
  }
  std::string DefaultText() const override { return Traits::Format(default_); }
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<ScalarFlag>(*this); }

 private:
  Type default_;
};

// Each occurrence adds one entry; the first replaces the default entries.
template <typename Traits>
class SliceValue : public Value {
 public:
  using Type = typename Traits::Type;
  explicit SliceValue(std::vector<Type> defaults) : values_(std::move(defaults)) {}
  base::Status Set(std::string_view text) override {
    auto r = Traits::Parse(text);
    if (!r.ok()) return r.error();
    if (is_default_) {
      values_.clear();
      is_default_ = false;
    }
    values_.push_back(*r);
    return base::Status::Ok();
  }
  std::string String() const override { return Join(values_, ","); }
  const std::vector<Type>& value() const { return values_; }

  static std::string Join(const std::vector<Type>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += sep;
      out += Traits::Format(v[i]);
    }
    return out;
  }

 private:
  std::vector<Type> values_;
  bool is_default_ = true;
};

template <typename Traits>
class SliceFlag : public Flag {
 public:
  using Type = typename Traits::Type;
  explicit SliceFlag(FlagInfo info, std::vector<Type> defaults = {})
      : Flag(std::move(info)), defaults_(std::move(defaults)) {}
  std::unique_ptr<Value> NewValue() const override {
    return std::make_unique<SliceValue<Traits>>(defaults_);
  }
  std::string DefaultText() const override { return SliceValue<Traits>::Join(defaults_, ", "); }
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<SliceFlag>(*this); }

 private:
  std::vector<Type> defaults_;
};

// The traits of the scalar kinds. Int and Int64 (and Uint and Uint64) read
// the same way, a 64-bit integer; they are distinct kinds all the same.
struct IntTraits {
  using Type = int64_t;
  static base::Result<int64_t> Parse(std::string_view t) { return ParseInt(t, 0); }
  static std::string Format(int64_t v) { return std::to_string(v); }
};
struct Int64Traits : IntTraits {};
struct IntListTraits : IntTraits {
  static base::Result<int64_t> Parse(std::string_view t) { return ParseInt(t, 10); }
};
struct Int64ListTraits : IntListTraits {};
struct UintTraits {
  using Type = uint64_t;
  static base::Result<uint64_t> Parse(std::string_view t) { return ParseUint(t, 0); }
  static std::string Format(uint64_t v) { return std::to_string(v); }
};
struct Uint64Traits : UintTraits {};
struct Float64Traits {
  using Type = double;
  static base::Result<double> Parse(std::string_view t) { return ParseFloat(t); }
  static std::string Format(double v);
};
struct DurationTraits {
  using Type = base::Duration;
  static base::Result<base::Duration> Parse(std::string_view t);
  static std::string Format(base::Duration v) { return base::FormatDuration(v); }
};

using IntFlag = ScalarFlag<IntTraits>;
using Int64Flag = ScalarFlag<Int64Traits>;
using UintFlag = ScalarFlag<UintTraits>;
using Uint64Flag = ScalarFlag<Uint64Traits>;
using Float64Flag = ScalarFlag<Float64Traits>;
using DurationFlag = ScalarFlag<DurationTraits>;
using IntSliceFlag = SliceFlag<IntListTraits>;
using Int64SliceFlag = SliceFlag<Int64ListTraits>;

using IntValue = ScalarValue<IntTraits>;
using Int64Value = ScalarValue<Int64Traits>;
using UintValue = ScalarValue<UintTraits>;
using Uint64Value = ScalarValue<Uint64Traits>;
using Float64Value = ScalarValue<Float64Traits>;
using DurationValue = ScalarValue<DurationTraits>;
using IntSliceValue = SliceValue<IntListTraits>;
using Int64SliceValue = SliceValue<Int64ListTraits>;

// An option of a caller-defined value type: each parse starts from a copy
// of `prototype` (its state is the default).
class Generic {
 public:
  virtual ~Generic() = default;
  virtual base::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::unique_ptr<Generic> Copy() const = 0;
};

class GenericValue : public Value {
 public:
  explicit GenericValue(std::unique_ptr<Generic> v) : value_(std::move(v)) {}
  base::Status Set(std::string_view text) override { return value_->Set(text); }
  std::string String() const override { return value_->String(); }
  const Generic& value() const { return *value_; }

 private:
  std::unique_ptr<Generic> value_;
};

class GenericFlag : public Flag {
 public:
  GenericFlag(FlagInfo info, std::shared_ptr<const Generic> prototype)
      : Flag(std::move(info)), prototype_(std::move(prototype)) {}
  std::unique_ptr<Value> NewValue() const override {
    return std::make_unique<GenericValue>(prototype_->Copy());
  }
  std::string DefaultText() const override { return prototype_->String(); }
  std::shared_ptr<Flag> Clone() const override { return std::make_shared<GenericFlag>(*this); }

 private:
  std::shared_ptr<const Generic> prototype_;
};

}  // namespace trel::cli

#endif  // TREL_CLI_FLAG_KINDS_H_
