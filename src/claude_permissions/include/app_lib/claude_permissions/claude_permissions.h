// Claude Code allow rules from approval answers: a command prefix in the answer's
// updated input becomes Bash allow rules in Claude Code's settings, and the prefix
// members are taken out of the input handed back to Claude Code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"

namespace app_lib::claude_permissions {

// The string items of an array prefix, trimmed, blank ones and non-strings dropped.
[[nodiscard]] std::vector<std::string> clean_prefix_items(const base::json::Value& items);

// The Bash allow rules the updated input's prefix ("prefix_rule", "prefixRule",
// "prefix-rule", first usable) gives: a text already written as Bash(...) as it is,
// Bash(P) for a prefix holding "*", Bash(P*) for several words, Bash(P) and Bash(P *)
// for one word. A prefix that is empty or only "*" and blanks (Bash(*), Bash( ) too)
// would allow every command: it gives no rule (and a warning line).
[[nodiscard]] std::vector<std::string> claude_bash_allow_rules_from_updated_input(
    const std::optional<base::json::Value>& updated_input);

// For Claude Code, the object without the prefix members (none at all when nothing is
// left); anything else passed on unchanged.
[[nodiscard]] std::optional<base::json::Value> provider_updated_input(std::string_view provider,
                                                                      std::optional<base::json::Value> updated_input);

// For a Claude Code allow whose input carries a usable prefix, adds its rules to the
// Claude settings of the user's home; the write's error text otherwise nothing.
[[nodiscard]] boost::asio::awaitable<base::Status> persist_scoped_allow_if_requested(
    AppHandle app, std::string provider, kivo_tovik_protocol::ApprovalDecision decision,
    std::optional<base::json::Value> updated_input);

}  // namespace app_lib::claude_permissions
