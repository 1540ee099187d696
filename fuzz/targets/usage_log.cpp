// Appended lines of a Claude Code or Codex usage log, as the scanner reads them: the
// first byte picks the agent, the rest is the appended text. The offset reached stays
// within the text and ends a complete line.
#include "fuzz_support.h"
#include "kivo_tovik_core/usage/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kivo_tovik_protocol::AgentProvider;
  namespace usage = kivo_tovik_core::usage;
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const AgentProvider provider =
      selector % 2 == 0 ? AgentProvider(AgentProvider::Kind::kClaudeCode) : AgentProvider(AgentProvider::Kind::kCodex);
  const std::string_view text = murmex_fuzz::text(data, size);
  usage::UsageFileCursor cursor;
  const std::uint64_t base_offset = 1000;
  auto parsed = usage::scanner::parse_usage_jsonl_append(provider, "/home/user/.claude/projects/p/s.jsonl", text,
                                                         base_offset, cursor);
  murmex_fuzz::require(parsed.end_offset >= base_offset && parsed.end_offset <= base_offset + text.size(),
                       "the offset stays within the text");
  if (parsed.end_offset > base_offset) {
    murmex_fuzz::require(text[parsed.end_offset - base_offset - 1] == '\n', "the offset ends a line");
  }
  return 0;
}
