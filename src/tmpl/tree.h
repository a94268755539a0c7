// The parsed form of a template, shared by the parser and the executor.
#ifndef TREL_TMPL_TREE_H_
#define TREL_TMPL_TREE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/template.h"

namespace trel::tmpl {

struct Pipeline;

struct Operand {
  enum class Kind { kDot, kField, kVariable, kString, kInt, kFloat, kBool, kNil, kFunc, kPipe };
  Kind kind = Kind::kNil;
  std::string text;                // variable or function name, text constant
  std::vector<std::string> chain;  // field names after the dot or variable
  int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::shared_ptr<Pipeline> pipe;  // kPipe
  std::string source;              // as written, for messages
};

struct Command {
  std::vector<Operand> args;
};

struct Pipeline {
  std::vector<std::string> decls;  // "$i", "$e" of "$i, $e := ..."
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kText;
  int line = 1;
  std::string text;    // kText
  std::string source;  // the action as written, for messages
  Pipeline pipe;
  std::vector<Node> list;
  std::vector<Node> else_list;
};

struct Tree {
  std::string name;
  FuncMap funcs;  // the caller's functions
  std::vector<Node> root;
};

// The built-in function of that name, or nullptr.
const Func* Builtin(std::string_view name);

}  // namespace trel::tmpl

#endif  // TREL_TMPL_TREE_H_
