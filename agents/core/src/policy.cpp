// The default tool policy's two name lists.
#include "kivo_tovik_core/policy.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kivo_tovik_core::policy {

namespace {

// Tools through which an agent asks the user, in normalised form.
constexpr std::array<std::string_view, 7> kQuestionTools = {
    "askuserinput",        "askuserquestion",          "requestuserinput",           "tovikinteraction",
    "askfollowupquestion", "itemtoolrequestuserinput", "mcpserverelicitationrequest"};

// Tools that run commands or change files, compared as the whole lower-cased name.
constexpr std::array<std::string_view, 8> kChangingTools = {"bash",        "edit",        "write",
                                                            "delete",      "multiedit",   "permissions",
                                                            "file_change", "exitplanmode"};

}  // namespace

std::string normalized_tool_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(base::text::ascii_lower(c));
    }
  }
  return out;
}

ApprovalDecision DefaultToolPolicy::evaluate(std::string_view tool_name, const base::json::Value*) const {
  const std::string normalized = normalized_tool_name(tool_name);
  if (std::find(kQuestionTools.begin(), kQuestionTools.end(), normalized) != kQuestionTools.end()) {
    return ApprovalDecision::kAsk;
  }
  const std::string lowered = base::text::to_ascii_lower(tool_name);
  if (std::find(kChangingTools.begin(), kChangingTools.end(), lowered) != kChangingTools.end()) {
    return ApprovalDecision::kAsk;
  }
  return ApprovalDecision::kAllow;
}

}  // namespace kivo_tovik_core::policy
