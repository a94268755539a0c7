// The built-in functions.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tmpl/tree.h"

namespace trel::tmpl {
namespace {

// The count includes a piped value, which EvalCommand has already appended to the arguments.
base::Status WantArgs(const std::vector<Value>& args, size_t n) {
  if (args.size() != n) {
    return base::Error(fmt::format("wrong number of args: want {} got {}", n, args.size()));
  }
  return base::Status::Ok();
}

base::Result<Value> Len(const std::vector<Value>& args) {
  TREL_RETURN_IF_ERROR(WantArgs(args, 1));
  const Value& v = args[0];
  switch (v.kind()) {
    // Counts bytes, not characters: a two-byte UTF-8 letter gives 2. Nil has no length and takes
    // the error branch.
    case Value::Kind::kString: return Value(static_cast<int64_t>(v.as_string().size()));
    case Value::Kind::kList: return Value(static_cast<int64_t>(v.as_list().size()));
    case Value::Kind::kMap: return Value(static_cast<int64_t>(v.as_map().size()));
    default: return base::Error("len of type " + v.TypeName());
  }
}

base::Result<Value> Join(const std::vector<Value>& args) {
  TREL_RETURN_IF_ERROR(WantArgs(args, 2));
  if (args[1].kind() != Value::Kind::kString) {
    return base::Error("separator of join must be a string, not " + args[1].TypeName());
  }
  // Nil joins to empty text like an empty list, but only after the separator check, so a wrong
  // separator fails in either case.
  if (args[0].is_nil()) return Value("");
  if (args[0].kind() != Value::Kind::kList) {
    return base::Error("join of type " + args[0].TypeName());
  }
  std::string out;
  bool first = true;
  for (const Value& e : args[0].as_list()) {
    // A flag is used instead of testing whether out is empty, because a first element may itself
    // be empty: "" and "b" joined with "," must give ",b".
    if (!first) out += args[1].as_string();
    first = false;
    out += e.String();
  }
  return Value(std::move(out));
}

base::Result<Value> Not(const std::vector<Value>& args) {
  TREL_RETURN_IF_ERROR(WantArgs(args, 1));
  return Value(!args[0].Truth());
}

// "and" gives the first false argument or the last; "or" the first true one
// or the last.
base::Result<Value> And(const std::vector<Value>& args) {
  // The check also protects args.back() below, which is undefined on an empty vector. The result
  // is the deciding argument itself, not a bool made from it.
  if (args.empty()) return base::Error("wrong number of args: want at least 1 got 0");
  for (const Value& a : args) {
    if (!a.Truth()) return a;
  }
  return args.back();
}

base::Result<Value> Or(const std::vector<Value>& args) {
  if (args.empty()) return base::Error("wrong number of args: want at least 1 got 0");
  for (const Value& a : args) {
    if (a.Truth()) return a;
  }
  return args.back();
}

base::Result<bool> Equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  auto numeric = [](const Value& v) { return v.kind() == K::kInt || v.kind() == K::kFloat; };
  if (numeric(a) && numeric(b)) {
    // Two integers are compared exactly; as doubles, 9007199254740993 and 9007199254740992 would
    // be equal. Mixed numbers do go through double, so 1 equals 1.0.
    if (a.kind() == K::kInt && b.kind() == K::kInt) return a.as_int() == b.as_int();
    auto d = [](const Value& v) {
      return v.kind() == K::kInt ? static_cast<double>(v.as_int()) : v.as_float();
    };
    return d(a) == d(b);
  }
  if (a.kind() != b.kind()) {
    // Nil against another kind is simply unequal, while other mixed kinds, such as a string and an
    // integer, are an error.
    if (a.is_nil() || b.is_nil()) return false;
    return base::Error("incompatible types for comparison");
  }
  switch (a.kind()) {
    case K::kNil: return true;
    case K::kBool: return a.as_bool() == b.as_bool();
    case K::kString: return a.as_string() == b.as_string();
    default: return base::Error("non-comparable type " + a.TypeName());
  }
}

// Compares the first argument with each later one and stops at the first match: eq 1 2 1 is true.
// Arguments after the match are not compared, so their types cannot cause an error.
base::Result<Value> Eq(const std::vector<Value>& args) {
  if (args.size() < 2) return base::Error("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    auto r = Equal(args[0], args[i]);
    if (!r.ok()) return r.error();
    if (*r) return Value(true);
  }
  return Value(false);
}

base::Result<Value> Ne(const std::vector<Value>& args) {
  TREL_RETURN_IF_ERROR(WantArgs(args, 2));
  auto r = Equal(args[0], args[1]);
  if (!r.ok()) return r.error();
  return Value(!*r);
}

}  // namespace

const Func* Builtin(std::string_view name) {
  // Built once on first use and never freed, so the returned pointers stay valid for the life of
  // the process. Unknown names give null, which the parser uses to reject them.
  static const FuncMap* builtins = new FuncMap{
      {"len", Len}, {"join", Join}, {"not", Not}, {"and", And}, {"or", Or}, {"eq", Eq}, {"ne", Ne},
  };
  auto it = builtins->find(name);
  return it == builtins->end() ? nullptr : &it->second;
}

}  // namespace trel::tmpl
