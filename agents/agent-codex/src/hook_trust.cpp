// Trusting the managed Codex hooks through a short-lived app server.
#include "kivo_tovik_agent_codex/hook_trust.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace kivo_tovik_agent_codex::hook_trust {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;
using stdio_rpc::StdioRpcSession;

struct ListedHook {
  std::string key;
  std::string command;
  std::string hash;
  std::string trust;
};

std::string string_at(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Paths compare once their links are resolved: Codex may report the file as it found it.
bool same_file(const std::string& listed, const fs::path& written) {
  std::error_code error;
  if (fs::equivalent(fs::path(listed), written, error) && !error) return true;
  return listed == written.native();
}

base::Result<StdioRpcSession> open_session(const HookTrustConfig& config) {
  auto session = StdioRpcSession::spawn(config.child);
  if (!session) return base::fail(session.error().display());
  const Value init{{"clientInfo", {{"name", "kivo-tovik"}, {"version", "0.1.0"}}}};
  if (auto answer = session->request(1, "initialize", init, config.initialize_limit); !answer) {
    return base::fail("initialize", answer.error().display());
  }
  return std::move(*session);
}

// Our hooks as Codex lists them for the one working directory.
base::Result<std::vector<ListedHook>> list_ours(StdioRpcSession& session, std::uint64_t id,
                                                const HookTrustConfig& config, const fs::path& hooks_file,
                                                const std::set<std::string>& commands) {
  const Value params{{"cwds", Value::array({base::text::from_utf8_lossy(config.cwd.native())})}};
  auto answer = session.request(id, "hooks/list", params, config.request_limit);
  if (!answer) return base::fail("hooks/list", answer.error().display());
  std::vector<ListedHook> out;
  const auto data = answer->find("data");
  if (!answer->is_object() || data == answer->end() || !data->is_array()) {
    return base::fail("hooks/list", "answer without data");
  }
  for (const Value& entry : *data) {
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
    for (const Value& hook : entry["hooks"]) {
      if (!hook.is_object()) continue;
      ListedHook listed{string_at(hook, "key"), string_at(hook, "command"), string_at(hook, "currentHash"),
                        string_at(hook, "trustStatus")};
      if (!commands.contains(listed.command) || !same_file(string_at(hook, "sourcePath"), hooks_file)) continue;
      out.push_back(std::move(listed));
    }
  }
  return out;
}

// Every command listed and trusted.
base::Status all_trusted(const std::vector<ListedHook>& listed, const std::set<std::string>& commands) {
  std::set<std::string> trusted;
  for (const auto& hook : listed) {
    if (hook.trust == "trusted") trusted.insert(hook.command);
  }
  const auto missing = commands.size() - std::min(commands.size(), trusted.size());
  if (missing == 0) return {};
  return base::fail("Codex did not trust " + std::to_string(missing) + " of " + std::to_string(commands.size()) +
                    " managed hooks");
}

}  // namespace

base::Result<std::string> trust_managed_hooks(const HookTrustConfig& config, const fs::path& hooks_file,
                                              const std::vector<std::string>& commands) {
  const std::set<std::string> ours(commands.begin(), commands.end());
  auto session = open_session(config);
  if (!session) return std::unexpected(session.error());
  auto listed = list_ours(*session, 2, config, hooks_file, ours);
  if (!listed) return std::unexpected(listed.error());
  Value state = Value::object();
  for (const auto& hook : *listed) {
    if ((hook.trust != "untrusted" && hook.trust != "modified") || hook.key.empty() || hook.hash.empty()) continue;
    state[hook.key] = Value{{"trusted_hash", hook.hash}};
  }
  const std::size_t trusted_now = state.size();
  if (trusted_now > 0) {
    const Value edit{{"keyPath", "hooks.state"}, {"mergeStrategy", "upsert"}, {"value", std::move(state)}};
    const Value params{{"edits", Value::array({edit})}, {"reloadUserConfig", true}};
    if (auto written = session->request(3, "config/batchWrite", params, config.request_limit); !written) {
      return base::fail("config/batchWrite", written.error().display());
    }
  }
  auto after = list_ours(*session, 4, config, hooks_file, ours);
  if (!after) return std::unexpected(after.error());
  if (auto checked = all_trusted(*after, ours); !checked) return std::unexpected(checked.error());
  return "trusted " + std::to_string(trusted_now) + " Codex hooks";
}

base::Status check_managed_hooks_trusted(const HookTrustConfig& config, const fs::path& hooks_file,
                                         const std::vector<std::string>& commands) {
  const std::set<std::string> ours(commands.begin(), commands.end());
  auto session = open_session(config);
  if (!session) return std::unexpected(session.error());
  auto listed = list_ours(*session, 2, config, hooks_file, ours);
  if (!listed) return std::unexpected(listed.error());
  return all_trusted(*listed, ours);
}

}  // namespace kivo_tovik_agent_codex::hook_trust
