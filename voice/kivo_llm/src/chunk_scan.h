// A single-pass field scanner over one OpenAI stream chunk: the visible text of its
// choices without building a JSON tree. Private to the stream reader.
#pragma once

#include <string>
#include <string_view>

namespace kivo_llm::openai::client::detail {

enum class ChunkScan {
  kText,       // valid JSON; `text` holds the visible text (empty when there is none)
  kNotJson,    // the payload is not JSON: the line has no effect
  kNeedsTree,  // valid so far, but the chunk carries tool calls, a finish reason of
               // "tool_calls", a number whose range only the full parser decides, or
               // deep nesting: read it with the full parser instead (its UTF-8 is then
               // not checked yet)
  kBadUtf8,    // unchecked UTF-8 that is malformed inside a string; the full parser
               // refuses such a payload too
};

// Scans `payload` with the same grammar, escapes, duplicate-key rule (the last value
// wins) and member look-ups as the full parser and the OpenAI text extraction.
// `utf8_checked` says the caller already knows the payload is valid UTF-8; otherwise
// the scanner checks the strings it reads.
[[nodiscard]] ChunkScan scan_openai_chunk(std::string_view payload, bool utf8_checked, std::string& text);

}  // namespace kivo_llm::openai::client::detail
