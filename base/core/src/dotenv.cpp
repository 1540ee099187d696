// A `.env` reader with the rules of the dotenvy crate that the rest of the product
// expects: quotes, escapes, substitution and no overriding of the environment.
#include "base/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace base::dotenv {
namespace {

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_name_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Substitutions may repeat earlier values, so each line can double the text: a bound
// on all bytes substituted keeps a short file from exhausting memory.
constexpr std::size_t kMaxSubstitutedBytes = 4u << 20;

class Parser {
 public:
  Parser(std::string_view text, const EnvLookup& env) : text_(text), env_(env) {}

  Result<std::vector<Entry>> run() {
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      if (auto st = entry(); !st) return std::unexpected(std::move(st.error()));
    }
    return std::move(entries_);
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  // Steps over the newline at pos_ (if any).
  void next_line() {
    if (at_end()) return;
    pos_ += peek() == '\r' ? 2 : 1;
    ++line_;
  }

  std::unexpected<std::string> error(std::size_t line, std::string_view reason) const {
    return fail("invalid .env file", "line " + std::to_string(line) + ": " + std::string(reason));
  }

  Status entry() {
    const std::size_t entry_line = line_;
    if (text_.substr(pos_).starts_with("export") && is_blank(peek(6))) {
      pos_ += 6;
      skip_blanks();
    }
    if (!is_key_start(peek())) return error(line_, "invalid key");
    const std::size_t key_start = pos_;
    while (!at_end() && is_key_char(peek())) ++pos_;
    std::string key(text_.substr(key_start, pos_ - key_start));
    skip_blanks();
    if (peek() != '=') return error(line_, "expected '=' after the key");
    ++pos_;
    skip_blanks();
    std::string value;
    if (peek() == '\'' || peek() == '"') {
      const char quote = peek();
      ++pos_;
      if (auto st = quoted(quote, value); !st) return st;
      skip_blanks();
      if (!at_line_end() && peek() != '#') return error(line_, "unexpected text after the closing quote");
      skip_to_line_end();
    } else {
      unquoted(value);
    }
    if (substituted_ > kMaxSubstitutedBytes) {
      return error(entry_line, "substitutions expand to more than " + std::to_string(kMaxSubstitutedBytes) + " bytes");
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    next_line();
    return {};
  }

  Status quoted(char quote, std::string& out) {
    const std::size_t start_line = line_;
    while (true) {
      if (at_end()) return error(start_line, quote == '"' ? "unterminated double quote" : "unterminated single quote");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return {};
      }
      if (c == '\r' && peek(1) == '\n') {
        ++pos_;
        continue;
      }
      if (c == '\n') {
        out.push_back('\n');
        ++pos_;
        ++line_;
        continue;
      }
      if (quote == '"' && c == '\\' && pos_ + 1 < text_.size()) {
        const char e = peek(1);
        const char mapped = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        if (std::string_view("nrt\\\"'$").find(e) != std::string_view::npos) {
          out.push_back(mapped);
          pos_ += 2;
          continue;
        }
      }
      if (quote == '"' && c == '$' && substitute(out)) continue;
      out.push_back(c);
      ++pos_;
    }
  }

  void unquoted(std::string& out) {
    while (!at_line_end()) {
      const char c = peek();
      if (c == '#' && is_blank(text_[pos_ - 1])) break;
      if (c == '\\' && peek(1) == '$') {
        out.push_back('$');
        pos_ += 2;
        continue;
      }
      if (c == '$' && substitute(out)) continue;
      out.push_back(c);
      ++pos_;
    }
    skip_to_line_end();
    while (!out.empty() && is_blank(out.back())) out.pop_back();
  }

  // At a '$': appends the value of $NAME or ${NAME} and returns true, or returns false
  // (the '$' is then literal).
  bool substitute(std::string& out) {
    std::size_t p = pos_ + 1;
    const bool braced = p < text_.size() && text_[p] == '{';
    if (braced) ++p;
    const std::size_t name_start = p;
    while (p < text_.size() && is_name_char(text_[p])) ++p;
    if (p == name_start) return false;
    const std::string_view name = text_.substr(name_start, p - name_start);
    if (braced) {
      if (p >= text_.size() || text_[p] != '}') return false;
      ++p;
    }
    const std::string value = lookup(name);
    substituted_ += value.size();
    if (substituted_ <= kMaxSubstitutedBytes) out.append(value);
    pos_ = p;
    return true;
  }

  std::string lookup(std::string_view name) const {
    if (auto v = env_(name)) return *v;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->key == name) return it->value;
    }
    return {};
  }

  std::string_view text_;
  const EnvLookup& env_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<Entry> entries_;
  std::size_t substituted_ = 0;  // bytes substituted so far, in all values
};

}  // namespace

Result<std::vector<Entry>> parse(std::string_view text, const EnvLookup& env) { return Parser(text, env).run(); }

Status load(const std::filesystem::path& path) {
  const std::string step = "load .env " + path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(step, "cannot open the file");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(step, "read failed");
  auto entries = parse(text, process_env());
  if (!entries) return fail(step, entries.error());
  for (const auto& e : *entries) {
    if (e.value.find('\0') != std::string::npos) return fail(step, "value of " + e.key + " holds a NUL byte");
  }
  for (const auto& e : *entries) {
    // overwrite = 0: a variable already set, by the caller or an earlier line, stays.
    if (::setenv(e.key.c_str(), e.value.c_str(), 0) != 0) {
      return fail(step, "setenv " + e.key + ": " + std::generic_category().message(errno));
    }
  }
  return {};
}

std::optional<std::filesystem::path> find(const std::filesystem::path& start, std::string_view filename) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    std::filesystem::path candidate = dir / filename;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

Result<std::filesystem::path> load_nearest() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail("load .env", "current directory: " + ec.message());
  auto path = find(cwd);
  if (!path) return fail("load .env", "no .env file in " + cwd.string() + " or its parents");
  if (auto st = load(*path); !st) return std::unexpected(std::move(st.error()));
  return *path;
}

}  // namespace base::dotenv
