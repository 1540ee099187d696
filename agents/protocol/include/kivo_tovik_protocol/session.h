// The agent provider a session belongs to and the phases of an agent session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace kivo_tovik_protocol::session {

// The agent tool a session or record belongs to: five known providers, or any other
// provider text (kCustom). A plain value: copyable, compared and hashed by kind and,
// for kCustom, by text.
class AgentProvider {
 public:
  enum class Kind : std::uint8_t { kClaudeCode, kCodex, kOpenClaw, kHermes, kOpenCode, kCustom };

  constexpr AgentProvider() noexcept = default;
  constexpr AgentProvider(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit like an enum
  [[nodiscard]] static AgentProvider custom(std::string text);

  // Total: "claude", "claudecode" and "claude-code" give kClaudeCode, "codex",
  // "openclaw", "hermes" and "opencode" their providers, any other text kCustom.
  [[nodiscard]] static AgentProvider parse(std::string_view text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text of kCustom, empty otherwise.
  [[nodiscard]] const std::string& custom_text() const noexcept { return text_; }

  // Display text without hyphens: "claude", "codex", "openclaw", "hermes", "opencode"
  // or the custom text; the form used in session keys and log lines.
  [[nodiscard]] std::string_view display() const noexcept;
  // JSON text: "claude", "codex", "open-claw", "hermes", "open-code" or the custom text.
  [[nodiscard]] std::string_view wire_name() const noexcept;
  // Debug name: ClaudeCode, Codex, ... or Custom("text").
  [[nodiscard]] std::string debug_name() const;

  friend bool operator==(const AgentProvider&, const AgentProvider&) = default;

 private:
  Kind kind_ = Kind::kClaudeCode;
  std::string text_;
};

// JSON: exact known spellings ("claude-code" and "claudecode" also read), any other
// string is kCustom; a non-string fails as an untagged enum.
[[nodiscard]] base::Result<AgentProvider> json_decode(base::json::Tag<AgentProvider>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const AgentProvider& provider);

// The phase of an agent session, in this order.
enum class SessionPhase : std::uint8_t { kIdle, kResuming, kProcessing, kThinking, kWaitingApproval, kWaitingInput, kEnded };

// "idle", "resuming", "processing", "thinking", "waiting_approval", "waiting_input", "ended".
[[nodiscard]] std::string_view phase_text(SessionPhase phase) noexcept;

constexpr auto json_enum(base::json::Tag<SessionPhase>) {
  using namespace base::json;
  return enumeration<SessionPhase>(
      "SessionPhase", enumerator(SessionPhase::kIdle, "idle"), enumerator(SessionPhase::kResuming, "resuming"),
      enumerator(SessionPhase::kProcessing, "processing"), enumerator(SessionPhase::kThinking, "thinking"),
      enumerator(SessionPhase::kWaitingApproval, "waiting_approval"),
      enumerator(SessionPhase::kWaitingInput, "waiting_input"), enumerator(SessionPhase::kEnded, "ended"));
}

}  // namespace kivo_tovik_protocol::session

namespace kivo_tovik_protocol {
using session::AgentProvider;
using session::SessionPhase;
}  // namespace kivo_tovik_protocol

template <>
struct std::hash<kivo_tovik_protocol::AgentProvider> {
  std::size_t operator()(const kivo_tovik_protocol::AgentProvider& p) const noexcept;
};
