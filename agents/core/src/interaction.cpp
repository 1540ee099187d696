// Parsing of "tovik_interaction" blocks in agent messages.
#include "kivo_tovik_core/interaction.h"

#include <vector>

#include <fmt/format.h>

#include "base/json/codec.h"
#include "base/text.h"
#include "kivo_tovik_protocol/uuid.h"

namespace kivo_tovik_core::interaction {

namespace {

using kivo_tovik_protocol::ApprovalQuestion;
using kivo_tovik_protocol::ApprovalQuestionOption;
using Value = base::json::Value;

constexpr std::string_view kBlockType = "tovik_interaction";

std::optional<Value> as_block(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("type");
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>() != kBlockType) return std::nullopt;
  return std::move(*value);
}

std::optional<Value> find_block(std::string_view text) {
  if (auto whole = as_block(text)) return whole;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find("```", pos);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find("```", open + 3);
    if (close == std::string_view::npos) return std::nullopt;
    auto inner = text.substr(open + 3, close - open - 3);
    pos = close + 3;
    if (inner.starts_with("json")) {
      inner.remove_prefix(4);
      while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\r' || inner.front() == '\n')) {
        inner.remove_prefix(1);
      }
    }
    if (auto block = as_block(base::text::trim(inner))) return block;
  }
}

std::optional<std::string> string_of(const Value& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_of(const Value& v) { return v.is_boolean() && v.get<bool>(); }

std::optional<ApprovalQuestion> question_of(const Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto text = string_of(element, "question");
  if (!text) return std::nullopt;
  ApprovalQuestion q;
  q.question = std::move(*text);
  q.id = string_of(element, "id");
  q.header = string_of(element, "header");
  if (const auto options = element.find("options"); options != element.end() && options->is_array()) {
    for (const auto& o : *options) {
      if (o.is_string()) {
        q.options.push_back(ApprovalQuestionOption{o.get<std::string>(), std::nullopt, std::nullopt});
      } else if (o.is_object()) {
        auto label = string_of(o, "label");
        if (!label) continue;
        q.options.push_back(ApprovalQuestionOption{std::move(*label), string_of(o, "value"), string_of(o, "description")});
      }
    }
  }
  if (const auto ms = element.find("multi_select"); ms != element.end()) {
    q.multi_select = bool_of(*ms);
  } else if (const auto camel = element.find("multiSelect"); camel != element.end()) {
    q.multi_select = bool_of(*camel);
  }
  if (const auto req = element.find("required"); req != element.end()) q.required = bool_of(*req);
  return q;
}

}  // namespace

std::optional<std::string> InteractionPromptConfig::appendix() const {
  if (!enabled || base::text::is_blank(appendix_text)) return std::nullopt;
  return appendix_text;
}

std::optional<kivo_tovik_protocol::ApprovalRequest> parse_interaction_approval_from_text(std::string_view session_id,
                                                                                         std::string_view text) {
  auto block = find_block(base::text::trim(text));
  if (!block) return std::nullopt;
  const auto questions = block->find("questions");
  if (questions == block->end() || !questions->is_array()) return std::nullopt;
  std::vector<ApprovalQuestion> parsed;
  for (const auto& element : *questions) {
    if (auto q = question_of(element)) parsed.push_back(std::move(*q));
  }
  if (parsed.empty()) return std::nullopt;

  kivo_tovik_protocol::ApprovalRequest request;
  if (auto id = string_of(*block, "id")) {
    request.id = std::move(*id);
  } else {
    request.id = kivo_tovik_protocol::Uuid::new_v4().to_string();
  }
  if (auto description = string_of(*block, "description")) {
    request.description = std::move(*description);
  } else if (parsed.size() == 1) {
    request.description = parsed.front().question;
  } else {
    request.description = fmt::format("Agent is asking {} questions.", parsed.size());
  }
  request.session_id = std::string(session_id);
  request.tool_name = "TovikInteraction";
  request.kind = kivo_tovik_protocol::ApprovalRequestKind::kUserQuestion;
  request.questions = std::move(parsed);
  request.tool_input = std::move(*block);
  return request;
}

}  // namespace kivo_tovik_core::interaction
