// Execution: walks the parsed form with the data, collecting the output.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tmpl/tree.h"

namespace trel::tmpl {
namespace {

// Runs a parsed tree once: construct, call Walk on the root, then take out(). vars_ is a stack of
// name and value pairs with "$", the root data, at the bottom; scopes are opened by noting its
// size and closed by shrinking it back. The tree is held by reference and must outlive the
// executor.
class Executor {
 public:
  Executor(const Tree& tree, const Value& data) : tree_(tree) { vars_.emplace_back("$", data); }

  base::Status Walk(const std::vector<Node>& list, const Value& dot) {
    size_t mark = vars_.size();
    for (const Node& node : list) {
      TREL_RETURN_IF_ERROR(WalkNode(node, dot));
    }
    // Drops the variables declared by this list's actions. An error return skips this, which does
    // no harm because callers pass the error up and the whole run ends.
    vars_.resize(mark);
    return base::Status::Ok();
  }

  std::string& out() { return out_; }

 private:
  base::Status WalkNode(const Node& node, const Value& dot) {
    switch (node.kind) {
      case Node::Kind::kText: out_ += node.text; return base::Status::Ok();
      case Node::Kind::kAction: {
        auto v = EvalPipeline(node, node.pipe, dot);
        if (!v.ok()) return v.error();
        // A declaring action prints nothing. Its variable stays on the stack until the enclosing
        // Walk shrinks it, so later nodes of the same list see it.
        if (!node.pipe.decls.empty()) {
          vars_.emplace_back(node.pipe.decls[0], *v);
          return base::Status::Ok();
        }
        out_ += v->is_nil() ? "<no value>" : v->String();
        return base::Status::Ok();
      }
      case Node::Kind::kIf: {
        auto v = EvalPipeline(node, node.pipe, dot);
        if (!v.ok()) return v.error();
        return Walk(v->Truth() ? node.list : node.else_list, dot);
      }
      case Node::Kind::kWith: {
        auto v = EvalPipeline(node, node.pipe, dot);
        if (!v.ok()) return v.error();
        // The else branch keeps the outer dot; only the main list gets the tested value as its
        // dot.
        if (!v->Truth()) return Walk(node.else_list, dot);
        size_t mark = vars_.size();
        if (!node.pipe.decls.empty()) vars_.emplace_back(node.pipe.decls[0], *v);
        base::Status s = Walk(node.list, *v);
        vars_.resize(mark);
        return s;
      }
      case Node::Kind::kRange: return WalkRange(node, dot);
    }
    return base::Status::Ok();
  }

  base::Status WalkRange(const Node& node, const Value& dot) {
    auto v = EvalPipeline(node, node.pipe, dot);
    if (!v.ok()) return v.error();
    // Keys (or indexes) and elements, in iteration order.
    List keys;
    List elems;
    switch (v->kind()) {
      case Value::Kind::kNil: break;
      case Value::Kind::kList:
        elems = v->as_list();
        for (size_t i = 0; i < elems.size(); ++i) keys.emplace_back(static_cast<int64_t>(i));
        break;
      case Value::Kind::kMap:
        for (const auto& entry : v->as_map()) {
          keys.emplace_back(entry.first);
          elems.push_back(entry.second);
        }
        break;
      default: return ExecError(node, fmt::format("range can't iterate over {}", v->String()));
    }
    // Nil, an empty list and an empty map all end up here and run the else list with the outer
    // dot.
    if (elems.empty()) return Walk(node.else_list, dot);
    const auto& decls = node.pipe.decls;
    for (size_t i = 0; i < elems.size(); ++i) {
      const Value& key = keys[i];
      const Value& elem = elems[i];
      size_t mark = vars_.size();
      // One name receives the element, two receive key and element. For the list "a", "b" with
      // "$i, $e" the passes bind 0 and "a", then 1 and "b".
      if (decls.size() == 1) vars_.emplace_back(decls[0], elem);
      if (decls.size() == 2) {
        vars_.emplace_back(decls[0], key);
        vars_.emplace_back(decls[1], elem);
      }
      base::Status s = Walk(node.list, elem);
      // Loop variables are removed after each pass, before the status is looked at, so the next
      // pass starts from the same stack.
      vars_.resize(mark);
      TREL_RETURN_IF_ERROR(s);
    }
    return base::Status::Ok();
  }

  base::Error ExecError(const Node& node, const std::string& what) const {
    return base::Error(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", tree_.name,
                                   node.line, tree_.name, node.source, what));
  }

  base::Result<Value> EvalPipeline(const Node& node, const Pipeline& pipe, const Value& dot) {
    // Empty only before the first command. A command that yields nil still fills it, so nil is
    // passed on as an argument like other values.
    std::optional<Value> last;
    for (const Command& cmd : pipe.cmds) {
      auto v = EvalCommand(node, cmd, dot, last);
      if (!v.ok()) return v.error();
      last = std::move(*v);
    }
    return last ? *last : Value();
  }

  base::Result<Value> EvalCommand(const Node& node, const Command& cmd, const Value& dot,
                                  const std::optional<Value>& piped) {
    const Operand& first = cmd.args[0];
    if (first.kind == Operand::Kind::kFunc) {
      std::vector<Value> args;
      // All arguments are evaluated before the call, so an error in a later argument fails even
      // "and" and "or", whatever the earlier ones gave.
      for (size_t i = 1; i < cmd.args.size(); ++i) {
        auto a = EvalOperand(node, cmd.args[i], dot);
        if (!a.ok()) return a.error();
        args.push_back(std::move(*a));
      }
      // The piped value goes last: "," | join .L calls join with .L and then ",".
      if (piped) args.push_back(*piped);
      auto it = tree_.funcs.find(first.text);
      // The template's own functions win over built-ins of the same name. The pointer is not null
      // here because ParseOperand refuses names found in neither place.
      const Func* fn = it != tree_.funcs.end() ? &it->second : Builtin(first.text);
      auto r = (*fn)(args);
      if (!r.ok()) {
        return ExecError(node, fmt::format("error calling {}: {}", first.text, r.error().Text()));
      }
      return r;
    }
    if (cmd.args.size() > 1 || piped) {
      return ExecError(node, fmt::format("can't give argument to non-function {}", first.source));
    }
    return EvalOperand(node, first, dot);
  }

  base::Result<Value> EvalOperand(const Node& node, const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::kDot: return dot;
      case Operand::Kind::kField: return WalkChain(node, op, dot);
      case Operand::Kind::kVariable: {
        // Searching from the top finds the innermost declaration, so an inner variable hides an
        // outer one of the same name. The search can fail for a variable whose block has ended,
        // since the parser checks only that it was declared earlier.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == op.text) return WalkChain(node, op, it->second);
        }
        return ExecError(node, fmt::format("undefined variable: {}", op.text));
      }
      case Operand::Kind::kString: return Value(op.text);
      case Operand::Kind::kInt: return Value(op.int_value);
      case Operand::Kind::kFloat: return Value(op.float_value);
      case Operand::Kind::kBool: return Value(op.bool_value);
      case Operand::Kind::kNil: return Value();
      case Operand::Kind::kFunc:
        return ExecError(node, fmt::format("can't use function {} as a value here", op.text));
      // A parenthesized pipeline starts with no piped value of its own; it sees the same dot and
      // variables as the action around it.
      case Operand::Kind::kPipe: return EvalPipeline(node, *op.pipe, dot);
    }
    return Value();
  }

  // Follows the field names one by one from v, which is a working copy. An empty chain returns v
  // itself, as for a plain "$x". When a step finds nothing, a nil value is reported with the whole
  // operand, other values with the field name and their type.
  base::Result<Value> WalkChain(const Node& node, const Operand& op, Value v) {
    for (const std::string& name : op.chain) {
      auto f = v.Field(name);
      if (!f) {
        if (v.is_nil()) {
          return ExecError(node, fmt::format("nil pointer evaluating {}", op.source));
        }
        return ExecError(node,
                         fmt::format("can't evaluate field {} in type {}", name, v.TypeName()));
      }
      v = std::move(*f);
    }
    return v;
  }

  const Tree& tree_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::string out_;
};

}  // namespace

base::Result<std::string> Template::Execute(const Value& data) const {
  // Each call gets a fresh executor, so runs share no variables or output, and text collected
  // before an error is dropped with it.
  Executor exec(*tree_, data);
  TREL_RETURN_IF_ERROR(exec.Walk(tree_->root, data));
  return std::move(exec.out());
}

}  // namespace trel::tmpl
