// The prompt template engine: lexer, recursive-descent parser and tree-walking renderer
// for the Jinja subset the prompt catalog and user templates use.
#include "app_lib/polish/prompt_templates/engine.h"

#include <charconv>
#include <deque>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace app_lib::prompt_templates {

using Json = base::json::Value;

namespace detail {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Literal {
  Json value;
};
struct NameRef {
  std::string name;
};
struct GetAttr {
  ExprPtr object;
  std::string name;
};
struct GetItem {
  ExprPtr object;
  ExprPtr key;
};
struct Not {
  ExprPtr operand;
};
struct Neg {
  ExprPtr operand;
};
struct Logical {
  bool is_and = true;
  ExprPtr left;
  ExprPtr right;
};
struct Compare {
  ExprPtr first;
  std::vector<std::pair<bool, ExprPtr>> rest;  // (is_equal, operand)
};

struct Expr {
  std::variant<Literal, NameRef, GetAttr, GetItem, Not, Neg, Logical, Compare> node;
  int line = 1;
};

struct Node;
using Body = std::vector<Node>;

struct TextNode {
  std::string text;
};
struct PrintNode {
  ExprPtr expr;
};
struct IfNode {
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};
struct ForNode {
  std::string target;
  ExprPtr iterable;
  Body body;
  Body otherwise;
};

struct Node {
  std::variant<TextNode, PrintNode, IfNode, ForNode> node;
};

struct Program {
  Body body;
};

}  // namespace detail

namespace {

using detail::Body;
using detail::Expr;
using detail::ExprPtr;
using detail::Node;

// ---------------------------------------------------------------- lexer

enum class Tok { data, var_begin, var_end, block_begin, block_end, name, string, integer, floating, op, eof };

struct Token {
  Tok kind = Tok::eof;
  std::string text;
  int line = 1;
};

struct SyntaxError {
  int line;
  std::string what;
};

[[nodiscard]] bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

[[nodiscard]] std::string normalize_newlines(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string source) : src_(std::move(source)) {}

  [[nodiscard]] std::expected<std::vector<Token>, SyntaxError> run() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (pos < src_.size()) {
      const std::size_t open = next_open(pos);
      std::string_view data(src_.data() + pos, (open == std::string::npos ? src_.size() : open) - pos);
      const bool strip_before = open != std::string::npos && open + 2 < src_.size() && src_[open + 2] == '-';
      if (strip_next) {
        std::size_t k = 0;
        while (k < data.size() && is_space(data[k])) ++k;
        count_lines(data.substr(0, k));
        data.remove_prefix(k);
        strip_next = false;
      }
      const int data_line = line_;
      count_lines(data);
      if (strip_before) {
        while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
      }
      if (!data.empty()) tokens_.push_back({Tok::data, std::string(data), data_line});
      if (open == std::string::npos) break;
      const char kind = src_[open + 1];
      pos = open + 2 + (strip_before ? 1 : 0);
      if (kind == '#') {
        const std::size_t close = src_.find("#}", pos);
        if (close == std::string::npos) return std::unexpected(SyntaxError{line_, "missing end of comment tag"});
        strip_next = close > pos && src_[close - 1] == '-';
        count_lines(std::string_view(src_).substr(pos, close - pos));
        pos = close + 2;
        continue;
      }
      const bool is_var = kind == '{';
      tokens_.push_back({is_var ? Tok::var_begin : Tok::block_begin, {}, line_});
      auto end = lex_tag(pos, is_var);
      if (!end) return std::unexpected(end.error());
      pos = end->first;
      strip_next = end->second;
    }
    tokens_.push_back({Tok::eof, {}, line_});
    return std::move(tokens_);
  }

 private:
  [[nodiscard]] std::size_t next_open(std::size_t from) const {
    std::size_t i = src_.find('{', from);
    while (i != std::string::npos) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
      i = src_.find('{', i + 1);
    }
    return std::string::npos;
  }

  void count_lines(std::string_view text) noexcept {
    for (const char c : text) line_ += c == '\n' ? 1 : 0;
  }

  // Tokens of one tag up to its end; gives the position after the end and whether the
  // end carried a trim mark.
  [[nodiscard]] std::expected<std::pair<std::size_t, bool>, SyntaxError> lex_tag(std::size_t pos, bool is_var) {
    const char close = is_var ? '}' : '%';
    while (true) {
      while (pos < src_.size() && is_space(src_[pos])) {
        line_ += src_[pos] == '\n' ? 1 : 0;
        ++pos;
      }
      if (pos >= src_.size()) return std::unexpected(SyntaxError{line_, "unexpected end of template"});
      const char c = src_[pos];
      auto at = [&](std::size_t i) { return i < src_.size() ? src_[i] : '\0'; };
      if (c == '-' && at(pos + 1) == close && at(pos + 2) == '}') {
        tokens_.push_back({is_var ? Tok::var_end : Tok::block_end, {}, line_});
        return std::pair{pos + 3, true};
      }
      if (c == close && at(pos + 1) == '}') {
        tokens_.push_back({is_var ? Tok::var_end : Tok::block_end, {}, line_});
        return std::pair{pos + 2, false};
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t e = pos;
        while (e < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
        tokens_.push_back({Tok::name, src_.substr(pos, e - pos), line_});
        pos = e;
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c))) {
        std::size_t e = pos;
        while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
        bool floating = false;
        if (at(e) == '.' && std::isdigit(static_cast<unsigned char>(at(e + 1)))) {
          floating = true;
          ++e;
          while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
        }
        if ((at(e) == 'e' || at(e) == 'E') &&
            (std::isdigit(static_cast<unsigned char>(at(e + 1))) ||
             ((at(e + 1) == '+' || at(e + 1) == '-') && std::isdigit(static_cast<unsigned char>(at(e + 2)))))) {
          floating = true;
          e += 2;
          while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
        }
        tokens_.push_back({floating ? Tok::floating : Tok::integer, src_.substr(pos, e - pos), line_});
        pos = e;
        continue;
      }
      if (c == '"' || c == '\'') {
        const int start_line = line_;
        std::string value;
        std::size_t e = pos + 1;
        while (true) {
          if (e >= src_.size()) return std::unexpected(SyntaxError{start_line, "unterminated string"});
          const char d = src_[e];
          if (d == c) break;
          if (d == '\n') ++line_;
          if (d == '\\' && e + 1 < src_.size()) {
            const char x = src_[e + 1];
            switch (x) {
              case 'n': value.push_back('\n'); break;
              case 't': value.push_back('\t'); break;
              case 'r': value.push_back('\r'); break;
              case '\\': value.push_back('\\'); break;
              case '\'': value.push_back('\''); break;
              case '"': value.push_back('"'); break;
              case '\n': ++line_; break;
              default:
                value.push_back('\\');
                value.push_back(x);
                break;
            }
            e += 2;
            continue;
          }
          value.push_back(d);
          ++e;
        }
        tokens_.push_back({Tok::string, std::move(value), start_line});
        pos = e + 1;
        continue;
      }
      if ((c == '=' || c == '!') && at(pos + 1) == '=') {
        tokens_.push_back({Tok::op, src_.substr(pos, 2), line_});
        pos += 2;
        continue;
      }
      if (c == '.' || c == '-' || c == '[' || c == ']' || c == '(' || c == ')') {
        tokens_.push_back({Tok::op, std::string(1, c), line_});
        ++pos;
        continue;
      }
      return std::unexpected(SyntaxError{line_, fmt::format("unexpected '{}'", c)});
    }
  }

  std::string src_;
  std::vector<Token> tokens_;
  int line_ = 1;
};

// ---------------------------------------------------------------- parser

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  [[nodiscard]] std::expected<Body, SyntaxError> parse_template() {
    std::string end;
    auto body = parse_body({}, end);
    if (!body) return body;
    return body;
  }

 private:
  [[nodiscard]] const Token& peek() const { return tokens_[pos_]; }
  const Token& advance() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  [[nodiscard]] bool peek_op(std::string_view op) const { return peek().kind == Tok::op && peek().text == op; }
  [[nodiscard]] bool peek_name(std::string_view name) const {
    return peek().kind == Tok::name && peek().text == name;
  }
  [[nodiscard]] SyntaxError error_here(std::string what) const { return SyntaxError{peek().line, std::move(what)}; }

  [[nodiscard]] std::optional<SyntaxError> expect(Tok kind, std::string_view what) {
    if (peek().kind != kind) {
      return error_here(fmt::format("expected {}, got {}", what, describe(peek())));
    }
    advance();
    return std::nullopt;
  }

  [[nodiscard]] static std::string describe(const Token& token) {
    switch (token.kind) {
      case Tok::eof: return "end of template";
      case Tok::var_end: return "end of print statement";
      case Tok::block_end: return "end of statement block";
      case Tok::data: return "template data";
      case Tok::var_begin:
      case Tok::block_begin: return "begin of tag";
      default: return fmt::format("'{}'", token.text);
    }
  }

  // Parses nodes until a block tag named in `ends` (consumed up to its name, which is
  // written to `end`) or the end of the template (only when `ends` is empty).
  [[nodiscard]] std::expected<Body, SyntaxError> parse_body(std::initializer_list<std::string_view> ends,
                                                           std::string& end) {
    Body body;
    while (true) {
      const Token& token = peek();
      if (token.kind == Tok::eof) {
        if (ends.size() == 0) return body;
        return std::unexpected(error_here(fmt::format("unexpected end of template, expected '{}'", *ends.begin())));
      }
      if (token.kind == Tok::data) {
        body.push_back(Node{detail::TextNode{token.text}});
        advance();
        continue;
      }
      if (token.kind == Tok::var_begin) {
        advance();
        auto expr = parse_expression();
        if (!expr) return std::unexpected(expr.error());
        if (auto err = expect(Tok::var_end, "end of print statement")) return std::unexpected(*err);
        body.push_back(Node{detail::PrintNode{std::move(*expr)}});
        continue;
      }
      // A block tag.
      advance();
      if (peek().kind != Tok::name) return std::unexpected(error_here("tag name expected"));
      const std::string name = peek().text;
      for (const auto e : ends) {
        if (name == e) {
          advance();
          end = name;
          return body;
        }
      }
      if (name == "if") {
        auto node = parse_if();
        if (!node) return std::unexpected(node.error());
        body.push_back(std::move(*node));
      } else if (name == "for") {
        auto node = parse_for();
        if (!node) return std::unexpected(node.error());
        body.push_back(std::move(*node));
      } else {
        return std::unexpected(error_here(fmt::format("encountered unknown tag '{}'", name)));
      }
    }
  }

  struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    int& depth_;
  };

  [[nodiscard]] std::optional<SyntaxError> check_depth() const {
    if (depth_ > kMaxTemplateDepth) return error_here("template nesting too deep");
    return std::nullopt;
  }

  [[nodiscard]] std::expected<Node, SyntaxError> parse_if() {
    DepthGuard guard(depth_);
    if (auto err = check_depth()) return std::unexpected(*err);
    advance();  // "if"
    detail::IfNode node;
    while (true) {
      auto cond = parse_expression();
      if (!cond) return std::unexpected(cond.error());
      if (auto err = expect(Tok::block_end, "end of statement block")) return std::unexpected(*err);
      std::string end;
      auto body = parse_body({"elif", "else", "endif"}, end);
      if (!body) return std::unexpected(body.error());
      node.branches.emplace_back(std::move(*cond), std::move(*body));
      if (end == "elif") continue;
      if (end == "else") {
        if (auto err = expect(Tok::block_end, "end of statement block")) return std::unexpected(*err);
        auto rest = parse_body({"endif"}, end);
        if (!rest) return std::unexpected(rest.error());
        node.otherwise = std::move(*rest);
      }
      if (auto err = expect(Tok::block_end, "end of statement block")) return std::unexpected(*err);
      return Node{std::move(node)};
    }
  }

  [[nodiscard]] std::expected<Node, SyntaxError> parse_for() {
    DepthGuard guard(depth_);
    if (auto err = check_depth()) return std::unexpected(*err);
    advance();  // "for"
    detail::ForNode node;
    if (peek().kind != Tok::name || is_reserved(peek().text)) return std::unexpected(error_here("loop variable expected"));
    node.target = advance().text;
    if (!peek_name("in")) return std::unexpected(error_here(fmt::format("expected 'in', got {}", describe(peek()))));
    advance();
    auto iterable = parse_expression();
    if (!iterable) return std::unexpected(iterable.error());
    node.iterable = std::move(*iterable);
    if (auto err = expect(Tok::block_end, "end of statement block")) return std::unexpected(*err);
    std::string end;
    auto body = parse_body({"else", "endfor"}, end);
    if (!body) return std::unexpected(body.error());
    node.body = std::move(*body);
    if (end == "else") {
      if (auto err = expect(Tok::block_end, "end of statement block")) return std::unexpected(*err);
      auto rest = parse_body({"endfor"}, end);
      if (!rest) return std::unexpected(rest.error());
      node.otherwise = std::move(*rest);
    }
    if (auto err = expect(Tok::block_end, "end of statement block")) return std::unexpected(*err);
    return Node{std::move(node)};
  }

  [[nodiscard]] static bool is_reserved(std::string_view name) {
    return name == "and" || name == "or" || name == "not" || name == "in" || name == "if" || name == "else" ||
           name == "is";
  }

  [[nodiscard]] ExprPtr make(int line, auto node) {
    auto expr = std::make_unique<Expr>();
    expr->node = std::move(node);
    expr->line = line;
    return expr;
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_expression() {
    DepthGuard guard(depth_);
    if (auto err = check_depth()) return std::unexpected(*err);
    return parse_or();
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_or() {
    auto left = parse_and();
    if (!left) return left;
    while (peek_name("or")) {
      const int line = advance().line;
      auto right = parse_and();
      if (!right) return right;
      *left = make(line, detail::Logical{false, std::move(*left), std::move(*right)});
    }
    return left;
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_and() {
    auto left = parse_not();
    if (!left) return left;
    while (peek_name("and")) {
      const int line = advance().line;
      auto right = parse_not();
      if (!right) return right;
      *left = make(line, detail::Logical{true, std::move(*left), std::move(*right)});
    }
    return left;
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_not() {
    if (peek_name("not")) {
      DepthGuard guard(depth_);
      if (auto err = check_depth()) return std::unexpected(*err);
      const int line = advance().line;
      auto operand = parse_not();
      if (!operand) return operand;
      return make(line, detail::Not{std::move(*operand)});
    }
    return parse_compare();
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_compare() {
    auto first = parse_unary();
    if (!first) return first;
    if (!peek_op("==") && !peek_op("!=")) return first;
    detail::Compare cmp;
    const int line = peek().line;
    cmp.first = std::move(*first);
    while (peek_op("==") || peek_op("!=")) {
      const bool equal = advance().text == "==";
      auto operand = parse_unary();
      if (!operand) return operand;
      cmp.rest.emplace_back(equal, std::move(*operand));
    }
    return make(line, std::move(cmp));
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_unary() {
    if (peek_op("-")) {
      DepthGuard guard(depth_);
      if (auto err = check_depth()) return std::unexpected(*err);
      const int line = advance().line;
      auto operand = parse_unary();
      if (!operand) return operand;
      return make(line, detail::Neg{std::move(*operand)});
    }
    return parse_postfix();
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_postfix() {
    auto object = parse_primary();
    if (!object) return object;
    int chain = 0;
    while (peek_op(".") || peek_op("[")) {
      if (++chain > kMaxTemplateDepth) return std::unexpected(error_here("template nesting too deep"));
      const Token op = advance();
      if (op.text == ".") {
        if (peek().kind != Tok::name) return std::unexpected(error_here("attribute name expected"));
        *object = make(op.line, detail::GetAttr{std::move(*object), advance().text});
      } else {
        auto key = parse_expression();
        if (!key) return key;
        if (!peek_op("]")) return std::unexpected(error_here(fmt::format("expected ']', got {}", describe(peek()))));
        advance();
        *object = make(op.line, detail::GetItem{std::move(*object), std::move(*key)});
      }
    }
    return object;
  }

  [[nodiscard]] std::expected<ExprPtr, SyntaxError> parse_primary() {
    const Token& token = peek();
    const int line = token.line;
    switch (token.kind) {
      case Tok::name: {
        const std::string name = advance().text;
        if (name == "true" || name == "True") return make(line, detail::Literal{Json(true)});
        if (name == "false" || name == "False") return make(line, detail::Literal{Json(false)});
        if (name == "none" || name == "None") return make(line, detail::Literal{Json(nullptr)});
        if (is_reserved(name)) return std::unexpected(SyntaxError{line, fmt::format("unexpected '{}'", name)});
        return make(line, detail::NameRef{name});
      }
      case Tok::string: {
        std::string value;
        while (peek().kind == Tok::string) value += advance().text;
        return make(line, detail::Literal{Json(std::move(value))});
      }
      case Tok::integer: {
        const std::string text = advance().text;
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || ptr != text.data() + text.size()) {
          return std::unexpected(SyntaxError{line, fmt::format("integer out of range: {}", text)});
        }
        return make(line, detail::Literal{Json(value)});
      }
      case Tok::floating: {
        const std::string text = advance().text;
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return make(line, detail::Literal{Json(value)});
      }
      case Tok::op:
        if (token.text == "(") {
          advance();
          auto inner = parse_expression();
          if (!inner) return inner;
          if (!peek_op(")")) return std::unexpected(error_here(fmt::format("expected ')', got {}", describe(peek()))));
          advance();
          return inner;
        }
        [[fallthrough]];
      default:
        return std::unexpected(error_here(fmt::format("expected an expression, got {}", describe(token))));
    }
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------- renderer

// A runtime value: undefined (with the text an access through it fails with), a
// reference into the context, or an owned value.
struct Val {
  const Json* ref = nullptr;
  Json own;
  bool undefined = false;
  std::string hint;

  [[nodiscard]] static Val undef(std::string hint) {
    Val v;
    v.undefined = true;
    v.hint = std::move(hint);
    return v;
  }
  [[nodiscard]] static Val of(const Json& j) {
    Val v;
    v.ref = &j;
    return v;
  }
  [[nodiscard]] static Val owned(Json j) {
    Val v;
    v.own = std::move(j);
    return v;
  }
  [[nodiscard]] const Json& get() const { return ref != nullptr ? *ref : own; }
};

[[nodiscard]] std::string type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "dict object";
    case Json::value_t::array: return "list object";
    case Json::value_t::string: return "str object";
    case Json::value_t::boolean: return "bool object";
    case Json::value_t::number_float: return "float object";
    case Json::value_t::null: return "None";
    default: return "int object";
  }
}

[[nodiscard]] bool truthy(const Val& v) {
  if (v.undefined) return false;
  const Json& j = v.get();
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return true;
  }
}

[[nodiscard]] bool is_numeric(const Json& j) { return j.is_number() || j.is_boolean(); }

[[nodiscard]] bool py_equal(const Json& a, const Json& b) {
  if (is_numeric(a) && is_numeric(b)) {
    auto as_long_double = [](const Json& j) -> long double {
      if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
      if (j.is_number_integer() && !j.is_number_unsigned()) return static_cast<long double>(j.get<std::int64_t>());
      if (j.is_number_unsigned()) return static_cast<long double>(j.get<std::uint64_t>());
      return static_cast<long double>(j.get<double>());
    };
    return as_long_double(a) == as_long_double(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!py_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !py_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

[[nodiscard]] bool val_equal(const Val& a, const Val& b) {
  if (a.undefined || b.undefined) return a.undefined && b.undefined;
  return py_equal(a.get(), b.get());
}

// Python's repr of a float: shortest round-trip digits, positional between 1e-4 and
// 1e16, otherwise "d.ddde+XX".
[[nodiscard]] std::string python_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const std::size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exponent >= -5 + 1 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out += std::string(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      out += std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += ".";
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += ".";
    out += digits.substr(1);
  }
  out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

void print_value(const Val& v, std::string& out) {
  if (v.undefined) return;
  const Json& j = v.get();
  switch (j.type()) {
    case Json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(j.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += python_float(j.get<double>()); return;
    default: out += j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); return;
  }
}

// The code points of a UTF-8 text, each as its own text.
[[nodiscard]] std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    len = std::min(len, s.size() - i);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

struct RenderError {
  int line;
  std::string what;
};

class Renderer {
 public:
  explicit Renderer(const Json& context) : context_(context) {}

  [[nodiscard]] std::optional<RenderError> run(const Body& body, std::string& out) {
    for (const Node& node : body) {
      if (auto err = std::visit([&](const auto& n) { return exec(n, out); }, node.node)) return err;
    }
    return std::nullopt;
  }

 private:
  [[nodiscard]] static RenderError too_large(int line) {
    return RenderError{line, fmt::format("rendered text too large (more than {} bytes)", kMaxRenderedBytes)};
  }

  std::optional<RenderError> exec(const detail::TextNode& n, std::string& out) {
    out += n.text;
    return std::nullopt;
  }
  std::optional<RenderError> exec(const detail::PrintNode& n, std::string& out) {
    auto v = eval(*n.expr);
    if (!v) return v.error();
    print_value(*v, out);
    if (out.size() > kMaxRenderedBytes) return too_large(n.expr->line);
    return std::nullopt;
  }
  std::optional<RenderError> exec(const detail::IfNode& n, std::string& out) {
    for (const auto& [cond, body] : n.branches) {
      auto v = eval(*cond);
      if (!v) return v.error();
      if (truthy(*v)) return run(body, out);
    }
    return run(n.otherwise, out);
  }
  std::optional<RenderError> exec(const detail::ForNode& n, std::string& out) {
    auto v = eval(*n.iterable);
    if (!v) return v.error();
    std::vector<Val> items;
    if (!v->undefined) {
      const Json& j = v->get();
      if (j.is_array()) {
        // A referenced list stays alive with the context; an owned one must be copied.
        for (const Json& item : j) items.push_back(v->ref != nullptr ? Val::of(item) : Val::owned(item));
      } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) items.push_back(Val::owned(Json(it.key())));
      } else if (j.is_string()) {
        for (auto& cp : code_points(j.get_ref<const std::string&>())) items.push_back(Val::owned(Json(std::move(cp))));
      } else {
        const std::string type = j.is_null() ? "NoneType" : type_name(j).substr(0, type_name(j).find(' '));
        return RenderError{n.iterable->line, fmt::format("'{}' object is not iterable", type)};
      }
    }
    if (items.empty()) return run(n.otherwise, out);
    for (Val& item : items) {
      if (++loop_passes_ > kMaxLoopPasses) {
        return RenderError{n.iterable->line, fmt::format("too many loop passes (more than {})", kMaxLoopPasses)};
      }
      scopes_.emplace_back(n.target, std::move(item));
      auto err = run(n.body, out);
      scopes_.pop_back();
      if (err) return err;
      if (out.size() > kMaxRenderedBytes) return too_large(n.iterable->line);
    }
    return std::nullopt;
  }

  using Eval = std::expected<Val, RenderError>;

  [[nodiscard]] Eval eval(const Expr& e) {
    return std::visit([&](const auto& n) { return eval_node(n, e.line); }, e.node);
  }

  [[nodiscard]] Eval eval_node(const detail::Literal& n, int) { return Val::of(n.value); }

  [[nodiscard]] Eval eval_node(const detail::NameRef& n, int) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == n.name) {
        const Val& v = it->second;
        return v.ref != nullptr ? Val::of(*v.ref) : Val::of(v.own);
      }
    }
    if (context_.is_object()) {
      const auto found = context_.find(n.name);
      if (found != context_.end()) return Val::of(*found);
    }
    return Val::undef(fmt::format("'{}' is undefined", n.name));
  }

  [[nodiscard]] static Val member(const Val& base, const Json& j, const std::string& key) {
    const auto found = j.find(key);
    if (found == j.end()) return Val::undef(fmt::format("'{}' has no attribute '{}'", type_name(j), key));
    return base.ref != nullptr ? Val::of(*found) : Val::owned(*found);
  }

  [[nodiscard]] Eval eval_node(const detail::GetAttr& n, int line) {
    auto base = eval(*n.object);
    if (!base) return base;
    if (base->undefined) return std::unexpected(RenderError{line, base->hint});
    const Json& j = base->get();
    if (j.is_object()) return member(*base, j, n.name);
    return Val::undef(fmt::format("'{}' has no attribute '{}'", type_name(j), n.name));
  }

  [[nodiscard]] Eval eval_node(const detail::GetItem& n, int line) {
    auto base = eval(*n.object);
    if (!base) return base;
    auto key = eval(*n.key);
    if (!key) return key;
    if (base->undefined) return std::unexpected(RenderError{line, base->hint});
    const Json& j = base->get();
    const std::string missing = fmt::format("'{}' has no item", type_name(j));
    if (key->undefined) return Val::undef(missing);
    const Json& k = key->get();
    if (j.is_object() && k.is_string()) return member(*base, j, k.get<std::string>());
    if ((j.is_array() || j.is_string()) && (k.is_number_integer() || k.is_boolean())) {
      std::int64_t index = k.is_boolean() ? (k.get<bool>() ? 1 : 0)
                           : k.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(k.get<std::uint64_t>(), INT64_MAX))
                                                    : k.get<std::int64_t>();
      if (j.is_array()) {
        const auto size = static_cast<std::int64_t>(j.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) return Val::undef(missing);
        const Json& item = j[static_cast<std::size_t>(index)];
        return base->ref != nullptr ? Val::of(item) : Val::owned(item);
      }
      auto cps = code_points(j.get_ref<const std::string&>());
      const auto size = static_cast<std::int64_t>(cps.size());
      if (index < 0) index += size;
      if (index < 0 || index >= size) return Val::undef(missing);
      return Val::owned(Json(cps[static_cast<std::size_t>(index)]));
    }
    return Val::undef(missing);
  }

  [[nodiscard]] Eval eval_node(const detail::Not& n, int) {
    auto v = eval(*n.operand);
    if (!v) return v;
    return Val::owned(Json(!truthy(*v)));
  }

  [[nodiscard]] Eval eval_node(const detail::Neg& n, int line) {
    auto v = eval(*n.operand);
    if (!v) return v;
    if (v->undefined) return std::unexpected(RenderError{line, v->hint});
    const Json& j = v->get();
    if (j.is_boolean()) return Val::owned(Json(j.get<bool>() ? -1 : 0));
    if (j.is_number_float()) return Val::owned(Json(-j.get<double>()));
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Val::owned(Json(-static_cast<double>(j.get<std::uint64_t>())));
    }
    if (j.is_number_integer() && j.get<std::int64_t>() != INT64_MIN) return Val::owned(Json(-j.get<std::int64_t>()));
    return std::unexpected(RenderError{line, fmt::format("bad operand type for unary -: '{}'", type_name(j))});
  }

  [[nodiscard]] Eval eval_node(const detail::Logical& n, int) {
    auto left = eval(*n.left);
    if (!left) return left;
    const bool t = truthy(*left);
    if (n.is_and ? !t : t) return left;
    return eval(*n.right);
  }

  [[nodiscard]] Eval eval_node(const detail::Compare& n, int) {
    auto left = eval(*n.first);
    if (!left) return left;
    for (const auto& [equal, operand] : n.rest) {
      auto right = eval(*operand);
      if (!right) return right;
      if (val_equal(*left, *right) != equal) return Val::owned(Json(false));
      left = std::move(right);
    }
    return Val::owned(Json(true));
  }

  const Json& context_;
  std::deque<std::pair<std::string, Val>> scopes_;
  std::size_t loop_passes_ = 0;
};

}  // namespace

base::Result<CompiledTemplate> compile_template(std::string_view source) {
  auto tokens = Lexer(normalize_newlines(source)).run();
  if (!tokens) return std::unexpected(fmt::format("syntax error at line {}: {}", tokens.error().line, tokens.error().what));
  auto body = Parser(std::move(*tokens)).parse_template();
  if (!body) return std::unexpected(fmt::format("syntax error at line {}: {}", body.error().line, body.error().what));
  auto program = std::make_shared<detail::Program>();
  program->body = std::move(*body);
  return CompiledTemplate(std::move(program));
}

base::Result<std::string> render(const CompiledTemplate& compiled, const base::json::Value& context) {
  std::string out;
  Renderer renderer(context);
  if (auto err = renderer.run(compiled.program().body, out)) {
    return std::unexpected(fmt::format("{} (line {})", err->what, err->line));
  }
  return out;
}

base::Result<std::string> render_text(std::string_view source, const base::json::Value& context) {
  auto compiled = compile_template(source);
  if (!compiled) return std::unexpected(compiled.error());
  return render(*compiled, context);
}

}  // namespace app_lib::prompt_templates
