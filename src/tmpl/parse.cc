// Parsing: the text is cut into text runs and actions, each action into
// tokens, and the tokens into pipelines and control structures.
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tmpl/tree.h"

namespace trel::tmpl {
namespace {

// One lexical unit of an action. The kind decides which fields are filled; source is set by Lex
// for each token and serves error messages.
struct Token {
  enum class Kind {
    kIdent,
    kField,
    kDot,
    kVariable,
    kString,
    kNumber,
    kPipe,
    kLParen,
    kRParen,
    kDeclare,
    kComma
  };
  Kind kind;
  std::string text;                // identifier, variable name, decoded text, number
  std::vector<std::string> chain;  // fields of kField / kVariable
  std::string source;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast matters: passing a negative char to isalnum is undefined, and bytes above 0x7F are
// negative where char is signed.
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Appends one code point as one to four bytes. The caller must have excluded surrogates and values
// above 0x10FFFF, since nothing is checked here. For example, 0x20AC takes the three-byte branch
// and gives E2 82 AC.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for a character that is not a hex digit, which Unquote turns into a failed decode.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a double-quoted constant (Go's escapes).
std::optional<std::string> Unquote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape and fails the whole constant.
    if (++i >= s.size()) return std::nullopt;
    c = s[i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
      case 'u':
      case 'U': {
        // Exactly 2, 4 or 8 hex digits must follow; fewer is an error and further digits are
        // ordinary text. Eight digits still fit the 32-bit v without overflow.
        size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          if (i + k >= s.size()) return std::nullopt;
          int d = HexDigit(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (c == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          AppendUtf8(v, &out);
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            // An octal escape needs exactly three digits, the first of which is at i itself. \101
            // gives 8 * 8 + 1 = 65, the letter A, and \400 gives 256, which does not fit a byte
            // and fails.
            if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
          }
          if (v > 255) return std::nullopt;
          // Only two are added because the loop's own increment steps over the third digit.
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// A recursive parser over one cursor: ParseList cuts the text, ParseAction handles one action, and
// ParseControl calls ParseList again for the bodies. pos_ stays just past the last action consumed
// at any depth, so a nested list continues where its opener ended and the outer list continues
// after its {{end}}. The text is only viewed and must outlive the parser.
class Parser {
 public:
  Parser(Tree* tree, std::string_view text) : tree_(tree), text_(text) {}

  base::Status Run() {
    // Collected apart from the tree, so a failed parse leaves the tree's root untouched.
    std::vector<Node> root;
    TREL_RETURN_IF_ERROR(ParseList(&root, /*nested=*/false));
    tree_->root = std::move(root);
    return base::Status::Ok();
  }

 private:
  // How a list ended.
  enum class End { kEof, kEnd, kElse };

  base::Error Fail(int line, const std::string& what) const {
    return base::Error(fmt::format("template: {}:{}: {}", tree_->name, line, what));
  }

  int LineAt(size_t pos) const {
    int line = 1;
    for (size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line;
    }
    return line;
  }

  // Parses nodes until end of text, {{end}} or {{else ...}}. After kElse,
  // `else_rest_` holds the tokens after "else".
  base::Status ParseList(std::vector<Node>* out, bool nested, End* how = nullptr) {
    while (true) {
      const size_t open = text_.find("{{", pos_);
      std::string run = TakeTextRun(open);
      if (open == std::string_view::npos) {
        // The line is taken before pos_ moves to the end, so the node carries the line where its
        // run began.
        AddText(out, std::move(run), LineAt(pos_));
        pos_ = text_.size();
        if (nested) return Fail(LineAt(pos_), "unexpected EOF");
        if (how != nullptr) *how = End::kEof;
        return base::Status::Ok();
      }
      size_t start = open + 2;
      // The minus trims only when white space follows, which keeps {{-3}} a negative number while
      // {{- 3}} trims the text before it and prints 3.
      const bool trim_left =
          start + 1 < text_.size() && text_[start] == '-' && IsSpace(text_[start + 1]);
      if (trim_left) {
        while (!run.empty() && IsSpace(run.back())) run.pop_back();
        // Leaves start on the white space after the minus. Lex needs it there to recognize a
        // closing " -}}", which must be preceded by white space.
        ++start;
      }
      AddText(out, std::move(run), LineAt(pos_));
      const int line = LineAt(open);
      bool comment = false;
      // Comments are tried before lexing because their content need not form valid tokens.
      // SkipComment has then moved pos_, so the loop goes straight on to the next run.
      TREL_RETURN_IF_ERROR(SkipComment(start, trim_left, line, &comment));
      if (comment) continue;
      std::optional<End> closed;
      TREL_RETURN_IF_ERROR(ParseAction(start, line, nested, out, &closed));
      if (closed) {
        if (how != nullptr) *how = *closed;
        return base::Status::Ok();
      }
    }
  }

  // The text from pos_ up to `open` (or the end), without its leading white
  // space when the action before ended in " -}}".
  std::string TakeTextRun(size_t open) {
    // substr takes a length, not an end position, hence the subtraction; npos asks for everything
    // up to the end.
    std::string run(
        text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_));
    if (trim_next_) {
      size_t k = 0;
      while (k < run.size() && IsSpace(run[k])) ++k;
      run.erase(0, k);
      // Cleared even when the run was empty, so a trim marker reaches only the text directly after
      // its action and not a later run.
      trim_next_ = false;
    }
    return run;
  }

  // When the action whose body starts at `start` is a comment ("/*...*/"),
  // moves pos_ past it and sets *comment.
  base::Status SkipComment(size_t start, bool trim_left, int line, bool* comment) {
    size_t body = start;
    while (body < text_.size() && IsSpace(text_[body]) && trim_left) ++body;
    // compare shortens its range at the end of the text, so a body at the very end just compares
    // unequal; only a position beyond the size would throw.
    if (text_.compare(body, 2, "/*") != 0) return base::Status::Ok();
    *comment = true;
    const size_t close = text_.find("*/", body + 2);
    if (close == std::string_view::npos) return Fail(line, "unclosed comment");
    const size_t after = close + 2;
    if (text_.compare(after, 2, "}}") == 0) {
      pos_ = after + 2;
    } else if (after < text_.size() && IsSpace(text_[after]) &&
               text_.compare(after + 1, 3, "-}}") == 0) {
      // Four characters are skipped: the single white space character and "-}}". Two spaces before
      // the minus do not match and give the error below.
      pos_ = after + 4;
      trim_next_ = true;
    } else {
      return Fail(line, "comment ends before closing delimiter");
    }
    return base::Status::Ok();
  }

  // Parses the action whose body starts at `start`: an {{end}} or {{else ...}}
  // closing the list sets *closed; anything else adds a node to *out (a
  // control structure with everything up to its {{end}}).
  base::Status ParseAction(size_t start, int line, bool nested, std::vector<Node>* out,
                           std::optional<End>* closed) {
    std::vector<Token> tokens;
    size_t end = 0;
    TREL_RETURN_IF_ERROR(Lex(start, line, &tokens, &end));
    // The text without delimiters, trim markers and outer white space: {{- if .Name -}} gives "if
    // .Name", which ExecError later quotes.
    std::string source(Trimmed(text_.substr(start, end - start)));
    if (tokens.empty()) return Fail(line, "missing value for command");
    if (tokens[0].kind == Token::Kind::kIdent) {
      const std::string& word = tokens[0].text;
      if (word == "end") {
        if (tokens.size() != 1) return Fail(line, "unexpected tokens in end");
        if (!nested) return Fail(line, "unexpected {{end}}");
        *closed = End::kEnd;
        return base::Status::Ok();
      }
      if (word == "else") {
        if (!nested) return Fail(line, "unexpected {{else}}");
        // The else belongs to the control structure being parsed further up, so its tokens, line
        // and text are left in members for ParseControl to pick up after ParseList returns.
        else_rest_.assign(tokens.begin() + 1, tokens.end());
        else_line_ = line;
        else_source_ = source;
        *closed = End::kElse;
        return base::Status::Ok();
      }
      if (word == "if" || word == "range" || word == "with") {
        // The keyword is dropped and ParseControl consumes everything through the matching
        // {{end}}, so the caller's list resumes after the whole structure.
        std::vector<Token> rest(tokens.begin() + 1, tokens.end());
        Node node;
        TREL_RETURN_IF_ERROR(ParseControl(word, rest, line, source, &node));
        out->push_back(std::move(node));
        return base::Status::Ok();
      }
    }
    Node node;
    node.kind = Node::Kind::kAction;
    node.line = line;
    node.source = source;
    TREL_RETURN_IF_ERROR(ParsePipeline(tokens, line, /*decl_ok=*/true, &node.pipe));
    out->push_back(std::move(node));
    return base::Status::Ok();
  }

  // Parses the rest of an if, range or with whose keyword was consumed.
  base::Status ParseControl(const std::string& word, const std::vector<Token>& rest, int line,
                            const std::string& source, Node* node) {
    node->kind = word == "if"      ? Node::Kind::kIf
                 : word == "range" ? Node::Kind::kRange
                                   : Node::Kind::kWith;
    node->line = line;
    // Must be copied before the bodies are parsed: for an "else if" the argument refers to
    // else_source_, which a later {{else}} overwrites.
    node->source = source;
    if (rest.empty()) return Fail(line, fmt::format("missing value for {}", word));
    // Only range and with may declare variables, so {{if $x := .A}} is refused.
    TREL_RETURN_IF_ERROR(ParsePipeline(rest, line, /*decl_ok=*/word != "if", &node->pipe));
    if (word == "with" && node->pipe.decls.size() > 1) {
      return Fail(line, "too many declarations in with");
    }
    End how = End::kEof;
    TREL_RETURN_IF_ERROR(ParseList(&node->list, true, &how));
    if (how == End::kElse) {
      // Taken out of the member at once, because parsing the else body may meet further {{else}}
      // actions that fill it again.
      std::vector<Token> else_rest = std::move(else_rest_);
      else_rest_.clear();
      if (else_rest.empty()) {
        TREL_RETURN_IF_ERROR(ParseList(&node->else_list, true, &how));
        // A second {{else}} has just updated else_line_, so the message points at that one and not
        // at the first.
        if (how == End::kElse) return Fail(else_line_, "expected end; found {{else}}");
      } else if (else_rest[0].kind == Token::Kind::kIdent &&
                 (else_rest[0].text == "if" || else_rest[0].text == "with") &&
                 else_rest[0].text == word) {
        // "else if" / "else with": a nested control ending at the same {{end}}.
        std::vector<Token> nested_rest(else_rest.begin() + 1, else_rest.end());
        Node inner;
        // The inner call consumes the only {{end}}, which closes the outer structure too. {{if
        // .A}}x{{else if .B}}y{{end}} becomes an if whose else list holds one inner if. The word
        // must match the opener, so a range has no such form.
        TREL_RETURN_IF_ERROR(ParseControl(word, nested_rest, else_line_, else_source_, &inner));
        node->else_list.push_back(std::move(inner));
      } else {
        return Fail(else_line_, "unexpected tokens after else");
      }
    }
    return base::Status::Ok();
  }

  static std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  }

  void AddText(std::vector<Node>* out, std::string text, int line) {
    // Empty runs, such as those between adjacent actions or trimmed down to nothing, make no node.
    if (text.empty()) return;
    Node node;
    node.kind = Node::Kind::kText;
    node.line = line;
    node.text = std::move(text);
    out->push_back(std::move(node));
  }

  // Splits the action starting at `p` into tokens, up to "}}" (or " -}}"),
  // and moves pos_ past it. *end is where the action's text ends.
  base::Status Lex(size_t p, int line, std::vector<Token>* tokens, size_t* end) {
    const size_t n = text_.size();
    while (true) {
      // Each turn of the loop checks the end first, so text_[p] below is valid and an action
      // without a closing delimiter fails instead of running off the text.
      if (p >= n) return Fail(line, "unclosed action");
      if (IsSpace(text_[p])) {
        size_t q = p;
        while (q < n && IsSpace(text_[q])) ++q;
        // The trim marker counts only after white space and must be tested before lexing, since
        // LexToken would read its minus as the start of a number.
        if (text_.compare(q, 3, "-}}") == 0) {
          *end = p;
          pos_ = q + 3;
          trim_next_ = true;
          return base::Status::Ok();
        }
        p = q;
        continue;
      }
      if (text_.compare(p, 2, "}}") == 0) {
        *end = p;
        pos_ = p + 2;
        return base::Status::Ok();
      }
      const size_t begin = p;
      Token tok;
      TREL_RETURN_IF_ERROR(LexToken(&p, line, &tok));
      // Cut from the raw text, so a quoted constant keeps its quotes and escapes here while
      // tok.text holds the decoded form.
      tok.source = std::string(text_.substr(begin, p - begin));
      tokens->push_back(std::move(tok));
    }
  }

  // Reads the token at *p, which is neither white space nor "}}", and moves
  // *p past it.
  base::Status LexToken(size_t* p, int line, Token* tok) {
    const size_t n = text_.size();
    const char c = text_[*p];
    // Distinguishes ".5", a number, from "." and ".Name".
    const bool digit_follows =
        *p + 1 < n && std::isdigit(static_cast<unsigned char>(text_[*p + 1]));
    if (c == '|' || c == '(' || c == ')' || c == ',') {
      tok->kind = c == '|'   ? Token::Kind::kPipe
                  : c == '(' ? Token::Kind::kLParen
                  : c == ')' ? Token::Kind::kRParen
                             : Token::Kind::kComma;
      ++*p;
    } else if (c == ':' && *p + 1 < n && text_[*p + 1] == '=') {
      tok->kind = Token::Kind::kDeclare;
      *p += 2;
    } else if (c == '"') {
      return LexQuoted(p, line, tok);
    } else if (c == '`') {
      const size_t q = text_.find('`', *p + 1);
      if (q == std::string_view::npos) return Fail(line, "unterminated raw quoted string");
      tok->kind = Token::Kind::kString;
      tok->text = std::string(text_.substr(*p + 1, q - *p - 1));
      *p = q + 1;
    } else if (c == '.' && !digit_follows) {
      tok->kind = Token::Kind::kDot;
      *p = LexChain(*p, &tok->chain);
      if (!tok->chain.empty()) tok->kind = Token::Kind::kField;
    } else if (c == '$') {
      const size_t q = IdentEnd(*p + 1);
      tok->kind = Token::Kind::kVariable;
      // The name keeps its "$", matching the names on the executor's stack. "$x.Name" gives the
      // text "$x" and the chain "Name"; a lone "$" names the root data.
      tok->text = std::string(text_.substr(*p, q - *p));
      *p = LexChain(q, &tok->chain);
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      const size_t q = NumberEnd(*p);
      tok->kind = Token::Kind::kNumber;
      tok->text = std::string(text_.substr(*p, q - *p));
      *p = q;
    } else if (IsIdentChar(c)) {
      const size_t q = IdentEnd(*p);
      tok->kind = Token::Kind::kIdent;
      tok->text = std::string(text_.substr(*p, q - *p));
      *p = q;
    } else {
      return Fail(line, fmt::format("unexpected \"{}\" in command", c));
    }
    return base::Status::Ok();
  }

  // Reads the double-quoted constant at *p, decoding its escapes.
  base::Status LexQuoted(size_t* p, int line, Token* tok) {
    const size_t n = text_.size();
    size_t q = *p + 1;
    while (q < n && text_[q] != '"' && text_[q] != '\n') {
      // Steps over the escaped character too, so \" does not end the constant. After a backslash
      // at the end of the text q can pass n, which is why the check below uses >= before it reads
      // text_[q].
      if (text_[q] == '\\') ++q;
      ++q;
    }
    if (q >= n || text_[q] != '"') return Fail(line, "unterminated quoted string");
    auto decoded = Unquote(text_.substr(*p + 1, q - *p - 1));
    if (!decoded) {
      return Fail(line, fmt::format("invalid syntax: {}", text_.substr(*p, q + 1 - *p)));
    }
    tok->kind = Token::Kind::kString;
    tok->text = std::move(*decoded);
    *p = q + 1;
    return base::Status::Ok();
  }

  size_t IdentEnd(size_t p) const {
    while (p < text_.size() && IsIdentChar(text_[p])) ++p;
    return p;
  }

  // Where the number starting at p ends: letters, digits and dots, and a sign
  // only right after an exponent's "e"; whether it parses is decided later.
  size_t NumberEnd(size_t p) const {
    // The first character was already accepted by LexToken, be it sign, dot or digit, and starting
    // one further also makes text_[q - 1] valid. "1e-3" is one number, while "3-2" splits into "3"
    // and "-2".
    size_t q = p + 1;
    while (
        q < text_.size() &&
        (std::isalnum(static_cast<unsigned char>(text_[q])) || text_[q] == '.' ||
         ((text_[q] == '+' || text_[q] == '-') && (text_[q - 1] == 'e' || text_[q - 1] == 'E')))) {
      ++q;
    }
    return q;
  }

  // Reads ".Name.Name..." at p; a lone "." gives an empty chain.
  size_t LexChain(size_t p, std::vector<std::string>* chain) {
    size_t n = text_.size();
    while (p < n && text_[p] == '.') {
      size_t q = p + 1;
      while (q < n && IsIdentChar(text_[q])) ++q;
      if (q == p + 1) {
        // A bare "." ends the chain (only valid as dot itself).
        if (chain->empty()) return q;
        return p;
      }
      chain->emplace_back(text_.substr(p + 1, q - p - 1));
      p = q;
    }
    return p;
  }

  // Turns the tokens of one action, without any keyword, into declarations and commands. The
  // tokens are first tried as a declaration; i moves past them only when ":=" follows, otherwise
  // the same tokens are read again as operands.
  base::Status ParsePipeline(const std::vector<Token>& toks, int line, bool decl_ok,
                             Pipeline* pipe) {
    size_t i = 0;
    // Declarations: "$x :=" or "$i, $e :=".
    {
      size_t k = 0;
      std::vector<std::string> decls;
      while (k < toks.size() && toks[k].kind == Token::Kind::kVariable && toks[k].chain.empty()) {
        decls.push_back(toks[k].text);
        ++k;
        // A comma is accepted after the first name only, so at most two names are collected.
        if (k < toks.size() && toks[k].kind == Token::Kind::kComma && decls.size() == 1) {
          ++k;
          continue;
        }
        break;
      }
      if (!decls.empty() && k < toks.size() && toks[k].kind == Token::Kind::kDeclare) {
        if (!decl_ok) return Fail(line, "declaration not allowed here");
        // Names are added before the value is parsed and are not removed at {{end}}. This set
        // therefore answers only whether a name was declared somewhere earlier.
        declared_.insert(decls.begin(), decls.end());
        pipe->decls = std::move(decls);
        i = k + 1;
      }
    }
    size_t end = toks.size();
    TREL_RETURN_IF_ERROR(ParseCommands(toks, &i, end, line, pipe));
    // ParseCommands stops early only at a ")" that no "(" opened, and that token is the one
    // reported.
    if (i != end) return Fail(line, fmt::format("unexpected {} in operand", toks[i].source));
    if (pipe->decls.size() == 2 && pipe->cmds.empty()) return Fail(line, "missing value");
    return base::Status::Ok();
  }

  // Commands separated by "|", up to `end` or an unmatched ")".
  base::Status ParseCommands(const std::vector<Token>& toks, size_t* i, size_t end, int line,
                             Pipeline* pipe) {
    while (true) {
      Command cmd;
      while (*i < end && toks[*i].kind != Token::Kind::kPipe &&
             toks[*i].kind != Token::Kind::kRParen) {
        Operand op;
        TREL_RETURN_IF_ERROR(ParseOperand(toks, i, end, line, &op));
        cmd.args.push_back(std::move(op));
      }
      // Catches "a | | b", a trailing "|" and "()". EvalCommand relies on this check when it reads
      // args[0] without looking at the size.
      if (cmd.args.empty()) return Fail(line, "missing value for command");
      pipe->cmds.push_back(std::move(cmd));
      if (*i < end && toks[*i].kind == Token::Kind::kPipe) {
        ++*i;
        continue;
      }
      return base::Status::Ok();
    }
  }

  // Reads one operand at *i, which must be below end, and moves *i past it. Only a parenthesized
  // pipeline takes more than one token.
  base::Status ParseOperand(const std::vector<Token>& toks, size_t* i, size_t end, int line,
                            Operand* op) {
    const Token& tok = toks[*i];
    op->source = tok.source;
    ++*i;
    switch (tok.kind) {
      case Token::Kind::kDot: op->kind = Operand::Kind::kDot; return base::Status::Ok();
      case Token::Kind::kField:
        op->kind = Operand::Kind::kField;
        op->chain = tok.chain;
        return base::Status::Ok();
      case Token::Kind::kVariable:
        op->kind = Operand::Kind::kVariable;
        op->text = tok.text;
        op->chain = tok.chain;
        if (!HasVariable(tok.text)) {
          return Fail(line, fmt::format("undefined variable \"{}\"", tok.text));
        }
        return base::Status::Ok();
      case Token::Kind::kString:
        op->kind = Operand::Kind::kString;
        op->text = tok.text;
        return base::Status::Ok();
      case Token::Kind::kNumber: {
        const std::string& s = tok.text;
        int64_t iv = 0;
        // from_chars does not accept a leading plus, so it is skipped. The whole token must be
        // used up: "1.5" stops at the dot as an integer and is tried as a floating-point number
        // next.
        auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), iv);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
          op->kind = Operand::Kind::kInt;
          op->int_value = iv;
          return base::Status::Ok();
        }
        // Integers too large for 64 bits also arrive here: 9223372036854775808 becomes a
        // floating-point value. Text that fits neither form, such as "12ab", fails below.
        double dv = 0;
        auto rf = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), dv);
        if (rf.ec == std::errc() && rf.ptr == s.data() + s.size()) {
          op->kind = Operand::Kind::kFloat;
          op->float_value = dv;
          return base::Status::Ok();
        }
        return Fail(line, fmt::format("bad number syntax: \"{}\"", s));
      }
      case Token::Kind::kIdent:
        if (tok.text == "true" || tok.text == "false") {
          op->kind = Operand::Kind::kBool;
          op->bool_value = tok.text == "true";
          return base::Status::Ok();
        }
        if (tok.text == "nil") {
          op->kind = Operand::Kind::kNil;
          return base::Status::Ok();
        }
        // Unknown functions fail at parse time, even in branches that would never run, and
        // EvalCommand depends on this when it calls what it looked up.
        if (tree_->funcs.find(tok.text) == tree_->funcs.end() && Builtin(tok.text) == nullptr) {
          return Fail(line, fmt::format("function \"{}\" not defined", tok.text));
        }
        op->kind = Operand::Kind::kFunc;
        op->text = tok.text;
        return base::Status::Ok();
      case Token::Kind::kLParen: {
        op->kind = Operand::Kind::kPipe;
        op->pipe = std::make_shared<Pipeline>();
        // Recursion handles nested parentheses: the inner call stops at the first ")" it has not
        // matched itself, which must be ours. Its errors use the line of the whole action.
        TREL_RETURN_IF_ERROR(ParseCommands(toks, i, end, line, op->pipe.get()));
        if (*i >= end || toks[*i].kind != Token::Kind::kRParen) {
          return Fail(line, "unclosed left paren");
        }
        ++*i;
        return base::Status::Ok();
      }
      // Commas and ":=" outside a leading declaration come here; "|" and ")" do not, because
      // ParseCommands stops in front of them.
      default: return Fail(line, fmt::format("unexpected \"{}\" in operand", tok.source));
    }
  }

  // A variable must be "$" or declared earlier in the text; whether it is
  // in scope is checked when the template runs.
  bool HasVariable(const std::string& name) const {
    return name == "$" || declared_.count(name) > 0;
  }

  Tree* tree_;
  std::string_view text_;
  size_t pos_ = 0;
  // Set by Lex or SkipComment after a closing " -}}" and used up by the next TakeTextRun.
  bool trim_next_ = false;
  std::vector<Token> else_rest_;
  int else_line_ = 0;
  std::string else_source_;
  std::set<std::string> declared_;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  // The functions and the name must be in the tree before Run, which looks functions up there and
  // puts the name in its errors.
  tree->funcs = std::move(funcs);
  Parser parser(tree.get(), text);
  TREL_RETURN_IF_ERROR(parser.Run());
  return Template(std::move(tree));
}

const std::string& Template::name() const { return tree_->name; }

// Parses the text anew on each call. To run one template with several data values, call Parse once
// and Execute for each value.
base::Result<std::string> Render(std::string name, std::string_view text, const Value& data,
                                 FuncMap funcs) {
  auto t = Template::Parse(std::move(name), text, std::move(funcs));
  if (!t.ok()) return t.error();
  return t->Execute(data);
}

}  // namespace trel::tmpl
