// The chat streams (OpenAI and Gemini server-sent events, Ollama NDJSON) as the
// client reads a response body: the first byte picks the format, the second seeds
// where the body is cut into chunks, so lines, CRLFs and characters split anywhere.
// The text reported does not depend on where the chunks were cut.
#include <string>
#include <variant>

#include "base/runtime/mpsc.h"
#include "fuzz_support.h"
#include "kivo_llm/openai/client.h"

namespace {

namespace client = kivo_llm::openai::client;
using kivo_llm::connector::StreamFormat;

// The visible text and whether the stream ended, reading `body` in chunks.
std::string read_stream(StreamFormat format, std::string_view body, std::uint32_t cut_seed) {
  auto [events, receiver] = base::rt::unbounded_channel<client::LlmEvent>();
  client::StreamReader reader(format);
  std::string outcome = "continue";
  std::uint32_t state = cut_seed | 1u;
  while (!body.empty()) {
    state = state * 1664525u + 1013904223u;
    const std::size_t n = cut_seed == 0 ? body.size() : 1 + (state >> 16) % 17;
    const auto piece = body.substr(0, n);
    body.remove_prefix(piece.size());
    auto result = reader.feed(piece, events);
    if (std::holds_alternative<client::EndOfStream>(result)) {
      outcome = "end";
      break;
    }
    if (std::holds_alternative<std::vector<kivo_llm::types::ChatToolCall>>(result)) {
      outcome = "tools";
      break;
    }
  }
  std::string text;
  while (auto event = receiver.try_recv()) {
    if (const auto* delta = std::get_if<client::Delta>(&*event)) text += delta->text;
  }
  return outcome + ":" + text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t format_byte = murmex_fuzz::take_selector(data, size);
  const std::uint8_t cut_byte = murmex_fuzz::take_selector(data, size);
  const auto format = static_cast<StreamFormat>(format_byte % 3);
  const std::string_view body = murmex_fuzz::text(data, size);
  const std::string whole = read_stream(format, body, 0);
  const std::string cut = read_stream(format, body, cut_byte + 1u);
  murmex_fuzz::require(whole == cut, "chunk boundaries change nothing");
  return 0;
}
