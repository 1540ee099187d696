// The prompt template engine: compile a source and render it with a fixed context.
#include "app_lib/polish/prompt_templates/engine.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pt = app_lib::prompt_templates;
  static const base::json::Value context = *base::json::parse(
      R"({"text":"hello world","app":{"name":"Notes","bundle":"com.apple.Notes"},"items":["a","b",{"k":1}],)"
      R"("flag":true,"none":null,"n":3,"nested":{"list":[[1,2],[3]],"empty":{}},"language":"en"})");
  auto compiled = pt::compile_template(murmex_fuzz::text(data, size));
  if (!compiled) {
    murmex_fuzz::require(compiled.error().starts_with("syntax error at line "), "compile error wording");
    return 0;
  }
  (void)pt::render(*compiled, context);
  return 0;
}
