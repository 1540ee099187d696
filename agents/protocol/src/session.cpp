// AgentProvider's text forms and JSON, and the session phase texts.
#include "kivo_tovik_protocol/session.h"

#include <array>

namespace kivo_tovik_protocol::session {

namespace {
using Kind = AgentProvider::Kind;
}  // namespace

AgentProvider AgentProvider::custom(std::string text) {
  AgentProvider p(Kind::kCustom);
  p.text_ = std::move(text);
  return p;
}

AgentProvider AgentProvider::parse(std::string_view text) {
  if (text == "claude" || text == "claudecode" || text == "claude-code") return Kind::kClaudeCode;
  if (text == "codex") return Kind::kCodex;
  if (text == "openclaw") return Kind::kOpenClaw;
  if (text == "hermes") return Kind::kHermes;
  if (text == "opencode") return Kind::kOpenCode;
  return custom(std::string(text));
}

std::string_view AgentProvider::display() const noexcept {
  switch (kind_) {
    case Kind::kClaudeCode: return "claude";
    case Kind::kCodex: return "codex";
    case Kind::kOpenClaw: return "openclaw";
    case Kind::kHermes: return "hermes";
    case Kind::kOpenCode: return "opencode";
    case Kind::kCustom: break;
  }
  return text_;
}

std::string_view AgentProvider::wire_name() const noexcept {
  switch (kind_) {
    case Kind::kOpenClaw: return "open-claw";
    case Kind::kOpenCode: return "open-code";
    default: return display();
  }
}

std::string AgentProvider::debug_name() const {
  switch (kind_) {
    case Kind::kClaudeCode: return "ClaudeCode";
    case Kind::kCodex: return "Codex";
    case Kind::kOpenClaw: return "OpenClaw";
    case Kind::kHermes: return "Hermes";
    case Kind::kOpenCode: return "OpenCode";
    case Kind::kCustom: break;
  }
  return "Custom(\"" + text_ + "\")";
}

base::Result<AgentProvider> json_decode(base::json::Tag<AgentProvider>, const base::json::Value& v) {
  const auto* text = v.get_ptr<const std::string*>();
  if (text == nullptr) return base::fail(std::string("data did not match any variant of untagged enum AgentProvider"));
  if (*text == "claude" || *text == "claude-code" || *text == "claudecode") return AgentProvider(Kind::kClaudeCode);
  if (*text == "codex") return AgentProvider(Kind::kCodex);
  if (*text == "open-claw") return AgentProvider(Kind::kOpenClaw);
  if (*text == "hermes") return AgentProvider(Kind::kHermes);
  if (*text == "open-code") return AgentProvider(Kind::kOpenCode);
  return AgentProvider::custom(*text);
}

base::json::Value json_encode(const AgentProvider& provider) { return std::string(provider.wire_name()); }

std::string_view phase_text(SessionPhase phase) noexcept {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "idle", "resuming", "processing", "thinking", "waiting_approval", "waiting_input", "ended"};
  return kTexts[static_cast<std::size_t>(phase)];
}

}  // namespace kivo_tovik_protocol::session

std::size_t std::hash<kivo_tovik_protocol::AgentProvider>::operator()(
    const kivo_tovik_protocol::AgentProvider& p) const noexcept {
  const std::size_t kind = static_cast<std::size_t>(p.kind());
  return std::hash<std::string_view>{}(p.custom_text()) ^ (kind * 0x9e3779b97f4a7c15ULL);
}
