// Session titles from title lines and first prompts.
#include "kivo_tovik_agent_claude/repository/title.h"

#include "base/json/codec.h"
#include "base/text.h"
#include "lines.h"

namespace kivo_tovik_agent_claude::repository::title {
namespace {

using Value = base::json::Value;
using kivo_tovik_protocol::session_query::MessageRole;

constexpr std::size_t kDerivedTitleScalars = 120;

}  // namespace

std::optional<std::string> explicit_title(std::string_view text, std::string_view session_id) {
  std::optional<std::string> found;
  detail::for_each_line(text, [&](std::string_view raw) {
    // Only a line naming the title type can be one; most lines are skipped unparsed.
    if (raw.find("ai-title") == std::string_view::npos && raw.find("\\u") == std::string_view::npos) return;
    const auto line = base::text::trim(raw);
    if (!base::text::is_valid_utf8(line)) return;
    const auto value = Value::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "ai-title") return;
    if (const auto id = value.find("sessionId");
        id != value.end() && id->is_string() && id->get_ref<const std::string&>() != session_id) {
      return;
    }
    const auto title = value.find("aiTitle");
    if (title == value.end() || !title->is_string()) return;
    const auto trimmed = base::text::trim(title->get_ref<const std::string&>());
    if (!trimmed.empty()) found = std::string(trimmed);
  });
  return found;
}

std::optional<std::string> derived_title(const std::vector<Message>& messages) {
  for (const auto& message : messages) {
    if (message.role != MessageRole::kUser) continue;
    std::string normalised;
    for (const auto piece : base::text::split_white_space(message.text)) {
      if (!normalised.empty()) normalised.push_back(' ');
      normalised.append(piece);
    }
    if (normalised.empty()) return std::nullopt;
    if (base::text::scalar_count(normalised) <= kDerivedTitleScalars) return normalised;
    std::string cut(base::text::truncate_scalars(normalised, kDerivedTitleScalars - 1));
    cut.append("\u2026");
    return cut;
  }
  return std::nullopt;
}

ResolvedTitle resolve_full_title(std::string_view text, const std::vector<Message>& messages,
                                 std::string_view session_id, const ResolvedTitle& previous) {
  if (auto found = explicit_title(text, session_id)) return {std::move(found), TitleOrigin::kExplicit};
  if (previous.origin != TitleOrigin::kExplicit) {
    if (auto derived = derived_title(messages)) return {std::move(derived), TitleOrigin::kDerived};
  }
  return previous;
}

ResolvedTitle resolve_incremental_title(std::string_view text, const std::vector<Message>& messages,
                                        std::string_view session_id, const ResolvedTitle& previous) {
  if (auto found = explicit_title(text, session_id)) return {std::move(found), TitleOrigin::kExplicit};
  if (previous.title) return previous;
  if (auto derived = derived_title(messages)) return {std::move(derived), TitleOrigin::kDerived};
  return {std::nullopt, TitleOrigin::kNone};
}

}  // namespace kivo_tovik_agent_claude::repository::title
