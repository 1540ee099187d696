// Lenient permission metadata, Codex auto-approval and the Claude bypass fall-through.
#include "kivo_tovik_core/hooks/permission.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/policy.h"

namespace kivo_tovik_core::hooks::session {

namespace {

constexpr base::log::Target kPermissionLog{"kivo_tovik_core::hooks::session"};

using base::json::Value;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::hook::event_type_name;
using Kind = kivo_tovik_protocol::AgentProvider::Kind;

constexpr std::array<std::string_view, 5> kContainers = {"metadata", "permission", "permissions", "approval",
                                                         "config"};
constexpr std::array<std::string_view, 11> kAutoValues = {
    "auto",       "never",      "bypass",      "autoallow",    "onfailure",         "autoreview",
    "fullaccess", "autoapprove", "autoapproved", "dangerfullaccess", "bypasspermissions"};

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string shown(const std::optional<std::string>& value) { return value ? *value : std::string("-"); }

bool auto_value(const std::optional<std::string>& value) { return value && is_codex_auto_approval_value(*value); }

struct Settings {
  std::optional<std::string> mode, policy, reviewer;
  [[nodiscard]] bool approves() const { return auto_value(mode) || auto_value(policy) || auto_value(reviewer); }
};

Settings settings_of(const Value& source) {
  return {permission_metadata_value(source, kPermissionModeKeys),
          permission_metadata_value(source, kApprovalPolicyKeys),
          permission_metadata_value(source, kApprovalsReviewerKeys)};
}

// A state file larger than this is not read.
constexpr std::uintmax_t kGlobalStateMaxBytes = 16u << 20;

// The parse of the state file and the version of the file it was read from, and which
// version was asked for last. A changed file is parsed on a thread of its own: the
// caller is the daemon's serial task, which every envelope waits behind. Only a parse of
// the file as it is now answers; while a changed file is read, or when it does not
// parse, nothing is allowed from it (the approval is asked for).
// Never destroyed: a read still under way at exit writes into it.
struct GlobalStateCache {
  std::mutex mu;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool reading = false;
  std::shared_ptr<const Value> document;  // the last good parse; null before one
  std::uintmax_t document_size = 0;
  std::filesystem::file_time_type document_modified{};
};

GlobalStateCache& state_cache() {
  static auto* cache = new GlobalStateCache();
  return *cache;
}

void read_global_state(std::filesystem::path path, std::uintmax_t size, std::filesystem::file_time_type modified) {
  std::shared_ptr<const Value> document;
  if (size <= kGlobalStateMaxBytes) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    if (auto parsed = base::json::parse(text.str()); file && parsed) {
      document = std::make_shared<const Value>(std::move(*parsed));
    }
    if (!document) kPermissionLog.warn("[HookBridge] Codex global state not parsed; approvals are asked for");
  } else {
    kPermissionLog.warn("[HookBridge] Codex global state not read: {} bytes, more than {}", size, kGlobalStateMaxBytes);
  }
  GlobalStateCache& cache = state_cache();
  std::lock_guard lock(cache.mu);
  cache.reading = false;
  if (cache.path != path) return;
  // Half-written or unreadable: no answer from the file until a read of it parses.
  cache.document = std::move(document);
  cache.document_size = size;
  cache.document_modified = modified;
}

std::shared_ptr<const Value> global_state(const std::filesystem::path& path) {
  GlobalStateCache& cache = state_cache();
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(path, error);
  const auto size = regular ? std::filesystem::file_size(path, error) : 0;
  const auto modified = regular && !error ? std::filesystem::last_write_time(path, error)
                                          : std::filesystem::file_time_type{};
  std::lock_guard lock(cache.mu);
  if (cache.path != path) {
    cache.path = path;
    cache.document.reset();
    cache.size = 0;
    cache.modified = {};
  }
  if (!regular || error) {
    // No state file (or something else in its place): nothing is allowed from it.
    cache.document.reset();
    cache.size = 0;
    cache.modified = {};
    return nullptr;
  }
  if ((cache.size != size || cache.modified != modified) && !cache.reading) {
    cache.size = size;
    cache.modified = modified;
    cache.reading = true;
    try {
      std::thread(read_global_state, path, size, modified).detach();
    } catch (const std::system_error& e) {
      cache.reading = false;
      kPermissionLog.warn("[HookBridge] Codex global state not read: {}", e.what());
    }
  }
  if (cache.document_size != size || cache.document_modified != modified) return nullptr;
  return cache.document;
}

std::filesystem::path global_state_path(const std::filesystem::path& home) {
  return agent_homes::codex_home(home) / ".codex-global-state.json";
}

// The thread's entry of the global state file in Codex's directory, when everything reads.
std::optional<Value> global_thread_entry(const std::optional<std::filesystem::path>& home, std::string_view session) {
  if (session.starts_with("codex:")) session.remove_prefix(6);
  session = base::text::trim(session);
  if (session.empty() || !home) return std::nullopt;
  const auto parsed = global_state(global_state_path(*home));
  if (!parsed) return std::nullopt;
  const Value* atoms = member(*parsed, "electron-persisted-atom-state");
  const Value* by_id = atoms ? member(*atoms, "heartbeat-thread-permissions-by-id") : nullptr;
  const Value* entry = by_id ? member(*by_id, session) : nullptr;
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

}  // namespace

std::optional<std::string> first_nonempty_string(const Value& value, MetadataKeys keys) {
  for (const std::string_view key : keys) {
    const Value* v = member(value, key);
    if (v == nullptr) continue;
    const auto* s = v->get_ptr<const std::string*>();
    if (s == nullptr) continue;
    const std::string_view trimmed = base::text::trim(*s);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> permission_metadata_value(const Value& source, MetadataKeys keys) {
  if (auto found = first_nonempty_string(source, keys)) return found;
  for (const std::string_view container : kContainers) {
    if (const Value* nested = member(source, container)) {
      if (auto found = first_nonempty_string(*nested, keys)) return found;
    }
  }
  return std::nullopt;
}

std::string normalize_tool_name(std::string_view name) { return policy::normalized_tool_name(name); }
std::string normalize_permission_value(std::string_view value) { return policy::normalized_tool_name(value); }

bool is_user_question_tool_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "askuserinput",        "askuserquestion",          "requestuserinput",           "tovikinteraction",
      "askfollowupquestion", "itemtoolrequestuserinput", "mcpserverelicitationrequest"};
  const std::string normalized = normalize_tool_name(name);
  return std::find(kNames.begin(), kNames.end(), normalized) != kNames.end();
}

bool is_codex_auto_approval_value(std::string_view value) {
  const std::string normalized = normalize_permission_value(value);
  return std::find(kAutoValues.begin(), kAutoValues.end(), normalized) != kAutoValues.end();
}

std::optional<ApprovalDecision> codex_hook_auto_approval_decision(const BridgeEnvelope& envelope,
                                                                  const std::optional<std::filesystem::path>& home) {
  if (envelope.provider.kind() != Kind::kCodex) return std::nullopt;
  if (envelope.event_type != HookEventType::kPreToolUse && envelope.event_type != HookEventType::kPermissionRequest) {
    return std::nullopt;
  }
  const std::string_view event = event_type_name(envelope.event_type);
  const std::string tool = shown(envelope.tool_name);
  if (envelope.tool_name && is_user_question_tool_name(*envelope.tool_name)) {
    kPermissionLog.info("[HookBridge] Codex approval auto-allow skipped for user question tool session_id={} event={} tool={}",
              envelope.session_id, event, tool);
    return std::nullopt;
  }
  // Only the hook's own metadata counts: the tool input is written by the model.
  const Settings context = settings_of(envelope.context);
  if (context.approves()) {
    kPermissionLog.info("[HookBridge] Codex approval auto-allowed from hook metadata session_id={} event={} tool={}",
              envelope.session_id, event, tool);
    return ApprovalDecision::kAllow;
  }
  const std::optional<Value> entry = global_thread_entry(home, envelope.session_id);
  Settings global;
  if (entry) global = settings_of(*entry);
  if (entry && global.approves()) {
    kPermissionLog.info(
        "[HookBridge] Codex approval auto-allowed from global state session_id={} event={} tool={} "
        "approval_policy={} approvals_reviewer={}",
        envelope.session_id, event, tool, shown(global.policy), shown(global.reviewer));
    return ApprovalDecision::kAllow;
  }
  kPermissionLog.info(
      "[HookBridge] Codex approval requires manual review session_id={} event={} tool={} context_permission_mode={} "
      "context_approval_policy={} context_approvals_reviewer={} global_found={} global_approval_policy={} "
      "global_approvals_reviewer={}",
      envelope.session_id, event, tool, shown(context.mode), shown(context.policy), shown(context.reviewer),
      entry ? "true" : "false", shown(global.policy), shown(global.reviewer));
  return std::nullopt;
}

void prepare_codex_global_state(const std::optional<std::filesystem::path>& home) {
  if (home) (void)global_state(global_state_path(*home));
}

bool claude_pre_tool_use_falls_through(const BridgeEnvelope& envelope, ApprovalDecision decision) {
  if (envelope.provider.kind() != Kind::kClaudeCode || decision != ApprovalDecision::kAsk ||
      envelope.event_type != HookEventType::kPreToolUse) {
    return false;
  }
  if (envelope.tool_name) {
    if (is_user_question_tool_name(*envelope.tool_name)) return false;
    if (normalize_tool_name(*envelope.tool_name) == "exitplanmode") return false;
  }
  const auto mode = permission_metadata_value(envelope.context, kPermissionModeKeys);
  if (!mode || normalize_permission_value(*mode) != "bypasspermissions") return false;
  kPermissionLog.info("[HookBridge] Claude PreToolUse falling through in bypass mode session_id={} tool={}",
            envelope.session_id, shown(envelope.tool_name));
  return true;
}

}  // namespace kivo_tovik_core::hooks::session
