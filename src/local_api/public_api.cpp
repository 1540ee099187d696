// The public procedure catalog, group order, input contracts and the OpenAPI document.
#include "app_lib/local_api/public_api.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app_lib/local_api/router.h"

namespace app_lib::local_api::public_api {

using J = nlohmann::json;

const std::array<PublicApiOperation, kPublicOperationCount> PUBLIC_API_OPERATIONS = {{
    {"localAgent.listSessions", "smart-assistant", "智能助理", "列出智能助理会话",
     "返回 Murmex Smart Assistant 的本地聊天会话。"},
    {"localAgent.createSession", "smart-assistant", "智能助理", "创建智能助理会话",
     "创建一个可继续发送消息的 Smart Assistant 会话。"},
    {"localAgent.clearSession", "smart-assistant", "智能助理", "清空智能助理会话",
     "清空指定 Smart Assistant 会话的消息，同时保留会话本身。"},
    {"localAgent.deleteSession", "smart-assistant", "智能助理", "删除智能助理会话",
     "删除指定 Smart Assistant 会话及其消息。"},
    {"localAgent.listMessages", "smart-assistant", "智能助理", "列出智能助理消息",
     "返回指定 Smart Assistant 会话的消息历史。"},
    {"localAgent.sendMessage", "smart-assistant", "智能助理", "发送智能助理消息",
     "向 Smart Assistant 发送消息，可复用现有会话或创建新会话。"},
    {"memoryProfile.getProfile", "memory", "记忆", "读取个性化记忆", "返回共享 Personalization Memory profile。"},
    {"memoryProfile.updateSettings", "memory", "记忆", "更新记忆设置",
     "更新 Personalization Memory 的启用、学习和润色开关。"},
    {"memoryProfile.clearProfile", "memory", "记忆", "清空个性化记忆", "清空 profile items，同时保留记忆设置。"},
    {"agentIntegrations.getConfig", "agent", "Agent", "读取 Agent 集成配置",
     "返回 Codex、Claude Code 与终端集成的启用状态。"},
    {"agentIntegrations.setProviderEnabled", "agent", "Agent", "启停 Agent Provider",
     "启用或停用受支持的 Agent provider。"},
    {"agentIntegrations.setSurfaceEnabled", "agent", "Agent", "启停 Agent Surface",
     "独立启用或停用 Claude/Codex 的 CLI 或 Desktop surface。"},
    {"agentIntegrations.setTerminalEnabled", "agent", "Agent", "启停终端集成", "启用或停用受支持的终端定位集成。"},
    {"agentIntegrations.detectProvider", "agent", "Agent", "检测 Agent Provider",
     "按 provider 标识检测本机 Agent CLI 的安装和版本状态。"},
    {"agentIntegrations.discoverSurfaces", "agent", "Agent", "发现 Agent Surfaces",
     "通过 Tovik 返回本机 CLI/Desktop surfaces、opaque targets 与能力状态。"},
    {"agentSessions.listActive", "agent-sessions", "Agent Sessions", "列出活跃 Agent Sessions",
     "返回由 Codex 和 Claude Code hook runtime 观测到的活跃 sessions。"},
    {"agentSessions.listRecent", "agent-sessions", "Agent Sessions", "列出最近 Agent Sessions",
     "返回 Tovik Core 查询到的最近 Claude Code 与 Codex sessions。"},
    {"agentSessions.listUnified", "agent-sessions", "Agent Sessions", "列出统一 Agent Sessions",
     "返回活跃 sessions 与 Codex/Claude Desktop sessions 去重后的统一列表。"},
    {"agentSessions.listObserved", "agent-sessions", "Agent Sessions", "列出本次运行观测到的 Agent Sessions",
     "返回 Murmex 本次启动后通过 hook runtime 实际观测到的 Codex 与 Claude Code sessions。"},
    {"agentSessions.getConversation", "agent-sessions", "Agent Sessions", "读取 Agent Session Conversation",
     "通过 Tovik Core provider-neutral history 读取一个 Agent Session 的最近消息。"},
    {"agentIntegrations.getQuotaOverview", "agent-quota", "Agent Quota", "读取 Agent Quota",
     "返回 Codex 与 Claude Code 的 5h、1w quota projection。"},
}};

const PublicApiOperation* find_operation(std::string_view key) {
  for (const auto& row : PUBLIC_API_OPERATIONS) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::string_view group_description(std::string_view group) noexcept {
  if (group == "smart-assistant") return "Sessions and messages of the local Smart Assistant.";
  if (group == "memory") return "The shared personalization memory profile and its switches.";
  if (group == "agent") return "Which agent providers, surfaces and terminal integrations are on, and what is installed.";
  if (group == "agent-sessions") return "Agent sessions seen by the hook runtime or found in the agents' own histories.";
  if (group == "agent-quota") return "The 5-hour and 1-week quota projections of the agent providers.";
  return {};
}

std::uint8_t group_order(std::string_view group) noexcept {
  static constexpr std::string_view kGroups[] = {"smart-assistant", "translation",    "voice-input", "memory",
                                                 "agent",           "agent-sessions", "agent-quota"};
  for (std::uint8_t i = 0; i < std::size(kGroups); ++i) {
    if (kGroups[i] == group) return i;
  }
  return 255;
}

namespace {

J nullable_text() { return J{{"type", J::array({"string", "null"})}}; }
J non_empty_text() { return J{{"type", "string"}, {"minLength", 1}}; }
J enum_text(std::initializer_list<const char*> values) {
  J list = J::array();
  for (const char* v : values) list.push_back(v);
  return J{{"type", "string"}, {"enum", list}};
}
J provider() { return enum_text({"codex", "claude-code"}); }
J boolean() { return J{{"type", "boolean"}}; }
J boolean_default_false() { return J{{"type", "boolean"}, {"default", false}}; }
J nullable_boolean() { return J{{"type", J::array({"boolean", "null"})}}; }

struct Member {
  const char* name;
  J schema;
  J example;
};

InputContract contract(std::vector<Member> members, std::initializer_list<const char*> required) {
  J properties = J::object();
  J example = J::object();
  for (auto& m : members) {
    properties[m.name] = std::move(m.schema);
    example[m.name] = std::move(m.example);
  }
  J req = J::array();
  for (const char* r : required) req.push_back(r);
  return InputContract{J{{"type", "object"}, {"properties", properties}, {"required", req},
                         {"additionalProperties", false}},
                       example};
}

}  // namespace

std::optional<InputContract> input_contract(std::string_view key) {
  if (key == "localAgent.createSession") {
    J title = nullable_text();
    title["description"] = "Optional session title";
    return contract({{"title", title, "API Explorer Session"}}, {});
  }
  if (key == "localAgent.clearSession" || key == "localAgent.deleteSession" || key == "localAgent.listMessages") {
    return contract({{"sessionId", non_empty_text(), "replace-with-session-id"}}, {"sessionId"});
  }
  if (key == "localAgent.sendMessage") {
    return contract({{"sessionId", nullable_text(), nullptr},
                     {"message", non_empty_text(), "你好，请介绍一下你自己。"},
                     {"title", nullable_text(), "API Explorer"}},
                    {"message"});
  }
  if (key == "memoryProfile.updateSettings") {
    return contract({{"enabled", nullable_boolean(), true},
                     {"learningEnabled", nullable_boolean(), true},
                     {"polishEnabled", nullable_boolean(), true}},
                    {});
  }
  if (key == "agentIntegrations.setProviderEnabled") {
    return contract({{"provider", provider(), "codex"}, {"enabled", boolean(), true}}, {"provider", "enabled"});
  }
  if (key == "agentIntegrations.setSurfaceEnabled") {
    return contract({{"provider", provider(), "codex"},
                     {"surface", enum_text({"cli", "desktop"}), "desktop"},
                     {"enabled", boolean(), true}},
                    {"provider", "surface", "enabled"});
  }
  if (key == "agentIntegrations.setTerminalEnabled") {
    return contract({{"integrationId", non_empty_text(), "cmux"}, {"enabled", boolean(), true}},
                    {"integrationId", "enabled"});
  }
  if (key == "agentIntegrations.detectProvider") {
    return contract({{"provider", provider(), "codex"}, {"force", boolean_default_false(), false}}, {"provider"});
  }
  if (key == "agentIntegrations.discoverSurfaces") {
    return contract({{"force", boolean_default_false(), false}}, {});
  }
  if (key == "agentSessions.listRecent") {
    J limit{{"type", J::array({"integer", "null"})}, {"minimum", 1}, {"maximum", 20}, {"default", 5}};
    return contract({{"limit", limit, 5}}, {});
  }
  if (key == "agentSessions.listUnified" || key == "agentSessions.listObserved" ||
      key == "agentIntegrations.getQuotaOverview") {
    return contract({{"forceRefresh", boolean_default_false(), false}}, {});
  }
  if (key == "agentSessions.getConversation") {
    J limit{{"type", J::array({"integer", "null"})}, {"minimum", 1}, {"maximum", 100}};
    return contract({{"provider", provider(), "codex"},
                     {"sessionId", non_empty_text(), "replace-with-session-id"},
                     {"limit", limit, 40}},
                    {"provider", "sessionId"});
  }
  return std::nullopt;
}

}  // namespace app_lib::local_api::public_api

namespace app_lib::local_api::openapi {

using J = nlohmann::json;

namespace {

constexpr std::string_view kErrorSchemaName = "LocalApiError";

// An answer of the router with its error record as the body.
J error_answer(std::string description) {
  return J{{"description", std::move(description)},
           {"content",
            {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + std::string(kErrorSchemaName)}}}}}}}};
}

// The bearer scheme every operation needs, and the router's error record.
J components() {
  J scheme{{"type", "http"},
           {"scheme", "bearer"},
           {"description", "This run's access token: the \"token\" of local-api.json in the application's "
                           "configuration directory (readable by the user's own account only), replaced at every "
                           "start; its \"url\" names where this run serves, which is not always port 17831."}};
  J error{{"type", "object"},
          {"description", std::string("The error record of the ") + std::string(kRouterName)},
          {"properties",
           {{"code", {{"type", "string"}, {"description", "Upper case with underscores, such as BAD_REQUEST"}}},
            {"message", {{"type", "string"}}},
            {"status", {{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}}},
            {"data", J::object()},
            {"defined", {{"type", "boolean"}}}}},
          {"required", J::array({"code", "message", "status", "defined"})}};
  return J{{"securitySchemes", {{std::string(kSecuritySchemeName), std::move(scheme)}}},
           {"schemas", {{std::string(kErrorSchemaName), std::move(error)}}}};
}

}  // namespace

std::expected<J, std::string> document(const ProcedureTable& procedures, std::string_view base_url) {
  std::map<std::string, std::string> tag_titles;
  J paths = J::object();
  for (const auto& row : public_api::PUBLIC_API_OPERATIONS) {
    const Procedure* p = procedures.find(row.key);
    if (p == nullptr) return std::unexpected("public API operation missing from router: " + std::string(row.key));
    if (!p->route.method) {
      return std::unexpected("public API operation missing HTTP method: " + std::string(row.key));
    }
    if (!p->route.path) return std::unexpected("public API operation missing HTTP path: " + std::string(row.key));
    tag_titles[std::string(row.group)] = std::string(row.group_title);

    const std::string error_description = std::string(kRouterName) + " error response";
    auto response = [](std::string description) {
      return J{{"description", std::move(description)}, {"content", {{"application/json", {{"schema", J::object()}}}}}};
    };
    J responses{{"200", response("Successful response")},
                {"400", error_answer("Refused input (BAD_REQUEST): the body or query does not fit the procedure")},
                {"401", error_answer("No valid access token (UNAUTHORIZED): send Authorization: Bearer <token>")},
                {"403", J{{"description", "The Host header does not name the loopback server, or the Origin is not "
                                          "allowed; no body"}}},
                {"default", response(error_description)}};
    J operation{
        {"operationId", row.key},
        {"tags", J::array({row.group})},
        {"summary", row.summary},
        {"description", row.description},
        {"x-murmex-group-name", row.group_title},
        {"x-murmex-group-order", public_api::group_order(row.group)},
        {"x-murmex-has-input", p->has_input},
        {"x-murmex-has-output", p->has_output},
        {"responses", std::move(responses)},
    };
    if (auto c = public_api::input_contract(row.key)) {
      operation["requestBody"] = J{
          {"required", true},
          {"content", {{"application/json", {{"schema", std::move(c->schema)}, {"example", std::move(c->example)}}}}}};
    }
    std::string method = *p->route.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    J& item = paths[*p->route.path];
    if (item.is_null()) item = J::object();
    if (!item.is_object()) return std::unexpected(std::string("OpenAPI path item must be an object"));
    item[method] = std::move(operation);
  }
  std::vector<std::pair<std::string, std::string>> tags(tag_titles.begin(), tag_titles.end());
  std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
    return public_api::group_order(a.first) < public_api::group_order(b.first);
  });
  J tag_list = J::array();
  for (const auto& [id, title] : tags) {
    J tag{{"name", id}, {"x-displayName", title}, {"x-murmex-group-order", public_api::group_order(id)}};
    if (auto description = public_api::group_description(id); !description.empty()) tag["description"] = description;
    tag_list.push_back(std::move(tag));
  }
  std::string server(base_url);
  while (!server.empty() && server.back() == '/') server.pop_back();
  return J{
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Murmex Local API"},
        {"version", "0.1.0"},
        {"description", "Reviewed Murmex loopback operations. HTTP and RPC transports execute the same " +
                            std::string(kRouterName) + " handlers."}}},
      {"servers", J::array({J{{"url", server + "/api"}}})},
      {"tags", tag_list},
      {"paths", paths},
      {"x-murmex-rpc-prefix", "/rpc"},
      {"x-murmex-schema-fidelity", "reviewed-public-inputs"},
      {"components", components()},
      {"security", J::array({J{{std::string(kSecuritySchemeName), J::array()}}})},
  };
}

}  // namespace app_lib::local_api::openapi
