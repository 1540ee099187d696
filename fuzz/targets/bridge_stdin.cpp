// The hook JSON a bridge reads from standard input, for each agent and event: the
// first byte picks the event and the provider, the rest is the stdin text.
#include "base/json/codec.h"
#include "fuzz_support.h"
#include "kivo_hook_bridge/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kivo_tovik_protocol::AgentProvider;
  using kivo_tovik_protocol::HookEventType;
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const auto event = static_cast<HookEventType>(selector % 9);
  const AgentProvider provider = (selector / 9) % 2 == 0 ? AgentProvider(AgentProvider::Kind::kClaudeCode)
                                                         : AgentProvider(AgentProvider::Kind::kCodex);
  kivo_hook_bridge::ProcessFacts facts;
  facts.env = base::map_env({{"TERM_PROGRAM", "tmux"}, {"TMUX_PANE", "%3"}});
  facts.process_id = 4242;
  facts.parent_process_id = 4241;
  facts.program_path = "/usr/local/bin/kivo-hook-bridge";
  facts.current_directory = "/home/user/project";
  auto envelope = kivo_hook_bridge::build_envelope(provider, event, murmex_fuzz::text(data, size), facts);
  if (envelope) {
    const std::string json = base::json::encode(*envelope);
    murmex_fuzz::require(base::json::decode<kivo_tovik_protocol::BridgeEnvelope>(json).has_value(),
                         "a built envelope decodes");
  }
  return 0;
}
