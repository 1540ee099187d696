// Tool policy: whether a tool may run without asking the user, from its name alone.
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/approval.h"

namespace kivo_tovik_core::policy {

using kivo_tovik_protocol::ApprovalDecision;

// A replaceable strategy; implementations are called from any task at once.
class ToolPolicy {
 public:
  virtual ~ToolPolicy() = default;
  // Never fails. `tool_input` is null when the envelope carries none.
  [[nodiscard]] virtual ApprovalDecision evaluate(std::string_view tool_name,
                                                  const base::json::Value* tool_input) const = 0;
};

// Asks for the tools through which an agent asks the user something and for the tools
// that run commands or change files; allows every other tool. Stateless.
class DefaultToolPolicy final : public ToolPolicy {
 public:
  [[nodiscard]] ApprovalDecision evaluate(std::string_view tool_name,
                                          const base::json::Value* tool_input) const override;
};

// ASCII letters and digits only, lower-cased.
[[nodiscard]] std::string normalized_tool_name(std::string_view name);

}  // namespace kivo_tovik_core::policy
