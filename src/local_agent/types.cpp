// Names of the tool enumerations in log lines, the sorted generic form of a record and
// the published type descriptions.
#include "app_lib/local_agent/types.h"

#include <algorithm>
#include <initializer_list>

namespace app_lib::local_agent::types {
namespace {

using Json = base::json::Value;

// A property of a described object: its schema, whether it may be missing (left out of
// "required") and whether it may be null.
struct Property {
  std::string_view key;
  Json schema;
  bool optional = false;
  bool nullable = false;
};

[[nodiscard]] Json string_schema() { return Json{{"type", "string"}}; }
[[nodiscard]] Json ref(std::string_view name) { return Json{{"$ref", std::string(name)}}; }
[[nodiscard]] Json enum_schema(std::initializer_list<std::string_view> names) {
  Json values = Json::array();
  for (auto n : names) values.push_back(std::string(n));
  return Json{{"type", "string"}, {"enum", std::move(values)}};
}

[[nodiscard]] Json object_schema(std::initializer_list<Property> properties) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& p : properties) {
    Json schema = p.schema;
    if (p.nullable) schema = Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}};
    props[std::string(p.key)] = std::move(schema);
    if (!p.optional) required.push_back(std::string(p.key));
  }
  return Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// A variant of a union tagged by "kind": the object schema with the tag as a constant.
[[nodiscard]] Json tagged(std::string_view kind, std::initializer_list<Property> properties) {
  Json schema = object_schema(properties);
  Json props = Json::object();
  props["kind"] = Json{{"type", "string"}, {"const", std::string(kind)}};
  for (auto& [k, v] : schema["properties"].items()) props[k] = v;
  Json required = Json::array({"kind"});
  for (auto& r : schema["required"]) required.push_back(r);
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  return schema;
}

[[nodiscard]] Json build_descriptions() {
  Json out = Json::object();
  out["LocalAgentSession"] = object_schema({{"id", string_schema()},
                                            {"title", string_schema()},
                                            {"createdAt", string_schema()},
                                            {"updatedAt", string_schema()},
                                            {"metadataJson", string_schema()}});
  out["LocalAgentMessage"] = object_schema({{"id", string_schema()},
                                            {"sessionId", string_schema()},
                                            {"role", string_schema()},
                                            {"content", string_schema()},
                                            {"createdAt", string_schema()},
                                            {"turnId", string_schema(), false, true},
                                            {"status", string_schema()},
                                            {"metadataJson", string_schema()},
                                            {"presentation", ref("LocalAgentMessagePresentation"), true, true},
                                            {"webSearchSummary", ref("LocalAgentWebSearchSummary"), true, true}});
  out["LocalAgentMessagePresentation"] = Json{
      {"oneOf", Json::array({tagged("smartAssistantRequest", {{"selectedText", string_schema(), true, true},
                                                              {"resultRevision", Json{{"type", "boolean"}}}}),
                             tagged("smartAssistantResult", {{"result", ref("SmartAssistantResultPresentation")}})})}};
  out["SmartAssistantResultPresentation"] = Json{
      {"oneOf", Json::array({tagged("preview", {}), tagged("voiceInbox", {{"item", ref("VoiceInboxItem")}}),
                             tagged("selectionReplacement",
                                    {{"outcome", ref("SmartAssistantSelectionReplacementOutcome")}}),
                             tagged("invalid", {}), tagged("error", {})})}};
  out["SmartAssistantSelectionReplacementOutcome"] = enum_schema({"applied", "prepared"});
  out["LocalAgentWebSearchStatus"] = enum_schema({"completed", "unavailable"});
  out["LocalAgentWebSearchSummary"] = object_schema({{"status", ref("LocalAgentWebSearchStatus")}});
  out["LocalAgentSendMessageRequest"] = object_schema({{"sessionId", string_schema(), true, true},
                                                       {"message", string_schema()},
                                                       {"title", string_schema(), true, true}});
  out["LocalAgentSendMessageResponse"] = object_schema({{"session", ref("LocalAgentSession")},
                                                        {"userMessage", ref("LocalAgentMessage")},
                                                        {"assistantMessage", ref("LocalAgentMessage")},
                                                        {"turnId", string_schema()}});
  return out;
}

}  // namespace

std::string_view debug_name(LocalAgentToolKind kind) noexcept {
  return kind == LocalAgentToolKind::WebSearch ? "WebSearch" : "FlashNote";
}

std::string_view debug_name(LocalAgentToolActivityStatus status) noexcept {
  switch (status) {
    case LocalAgentToolActivityStatus::Started:
      return "Started";
    case LocalAgentToolActivityStatus::Completed:
      return "Completed";
    case LocalAgentToolActivityStatus::Unavailable:
      break;
  }
  return "Unavailable";
}

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = sorted_keys(*v);
  return out;
}

const Json& type_descriptions() {
  static const Json descriptions = build_descriptions();
  return descriptions;
}

}  // namespace app_lib::local_agent::types
