// Terminal context resolution: one TerminalContext from a hook envelope (its filled
// record, or the loose entries of its context map), and the merge into a session's.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_core::hooks::session {

// The bundle identifier of a known terminal program name ("iTerm.app", "WezTerm" ...);
// none for an unknown or missing name.
[[nodiscard]] std::optional<std::string> infer_bundle_id(const std::optional<std::string>& program);

using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::TerminalContext;

using KeyList = std::initializer_list<std::string_view>;

// The first key whose value is a string that is not blank, trimmed.
[[nodiscard]] std::optional<std::string> first_string_context(const base::json::Value& context, KeyList keys);
// The first key holding a u32: a non-negative integer number, or a trimmed decimal
// text with an optional "+".
[[nodiscard]] std::optional<std::uint32_t> first_u32_context(const base::json::Value& context, KeyList keys);

// The envelope's own terminal context (integrations filled in when it has none), or
// one derived from its context map; none when the envelope tells nothing.
[[nodiscard]] std::optional<TerminalContext> envelope_terminal_context(const BridgeEnvelope& envelope);

// Present incoming fields replace stored ones, flags only ever turn on, a non-empty
// incoming integration list replaces the stored one.
void merge_terminal_context(std::optional<TerminalContext>& stored, const std::optional<TerminalContext>& incoming);

}  // namespace kivo_tovik_core::hooks::session
