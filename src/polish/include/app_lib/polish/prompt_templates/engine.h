// The prompt template engine: a Jinja-compatible subset (printing, attribute and key
// access, if/elif/else, for loops, comments, "-" trim marks, not/and/or, ==/!=) rendered
// against a JSON context with Jinja's default settings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::prompt_templates {

namespace detail {
struct Program;
}  // namespace detail

// One compiled template. Immutable after compilation; copies share the program and may
// render on several threads at once.
class CompiledTemplate {
 public:
  explicit CompiledTemplate(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
  [[nodiscard]] const detail::Program& program() const noexcept { return *program_; }

 private:
  std::shared_ptr<const detail::Program> program_;
};

// Blocks and expressions nest at most this deep; deeper sources are syntax errors.
inline constexpr int kMaxTemplateDepth = 64;

// One render runs loop bodies at most this many times in all and writes at most this
// many bytes: nested loops multiply, so a short template could otherwise run for hours.
inline constexpr std::size_t kMaxLoopPasses = 100'000;
inline constexpr std::size_t kMaxRenderedBytes = 16u << 20;

// Parses a template. Line breaks ("\r\n", "\r") read as "\n" and one trailing line feed
// is dropped. Errors: "syntax error at line <n>: <what>".
[[nodiscard]] base::Result<CompiledTemplate> compile_template(std::string_view source);

// Renders against `context` (its entries are the template's variables; a non-object
// context gives no variables). No escaping. Undefined names print nothing, are false and
// iterate empty; reading an attribute or key of an undefined value is an error
// ("'<name>' is undefined"). Booleans and null print as "True", "False", "None"; lists
// and objects as compact JSON. Past the bounds above: "too many loop passes (more than
// 100000)", "rendered text too large (more than 16777216 bytes)".
[[nodiscard]] base::Result<std::string> render(const CompiledTemplate& compiled, const base::json::Value& context);

// compile_template followed by render.
[[nodiscard]] base::Result<std::string> render_text(std::string_view source, const base::json::Value& context);

}  // namespace app_lib::prompt_templates
