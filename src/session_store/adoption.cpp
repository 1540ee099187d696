// Hook session adoption: alias chains, record matching and title-generation skips.
#include "app_lib/session_store/adoption.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace app_lib::session_store {
namespace types = kivo_tovik_core::hooks::types;
using Kind = AgentProvider::Kind;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_title_generation_prompt(std::string_view prompt) {
  const std::string lower = ascii_lower(prompt);
  return lower.find("generate a concise ui title") != std::string::npos &&
         lower.find("return only the title") != std::string::npos && lower.find("short title") != std::string::npos;
}

}  // namespace

std::optional<std::string> provider_scoped_session_id(const AgentProvider& provider, std::string_view id) {
  std::string_view rest = id;
  switch (provider.kind()) {
    case Kind::kClaudeCode:
      if (starts_with(id, "codex:")) return std::nullopt;
      if (starts_with(id, "claude-code:")) {
        rest.remove_prefix(12);
      } else if (starts_with(id, "claude:")) {
        rest.remove_prefix(7);
      }
      break;
    case Kind::kCodex:
      if (starts_with(id, "claude:") || starts_with(id, "claude-code:")) return std::nullopt;
      if (starts_with(id, "codex:")) rest.remove_prefix(6);
      break;
    default:
      break;
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

const std::string& event_session_id(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string& {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::Created> || std::is_same_v<E, types::Updated>) {
          return e.snapshot.session_id;
        } else {
          return e.session_id;
        }
      },
      event);
}

HookSessionAdoption::HookSessionAdoption(std::vector<SessionRecord> known_records,
                                         std::vector<ActiveSessionDetail> known_identities)
    : known_records_(std::move(known_records)), known_identities_(std::move(known_identities)) {}

std::string HookSessionAdoption::resolve_alias(std::string_view session_id) const {
  std::string current(session_id);
  std::unordered_set<std::string> visited;
  for (;;) {
    auto it = aliases_.find(current);
    if (it == aliases_.end()) return current;
    if (!visited.insert(current).second) return current;
    current = it->second;
  }
}

std::string HookSessionAdoption::adopt_session_id(const std::string& session_id) {
  std::string resolved = resolve_alias(session_id);
  if (resolved != session_id) return resolved;
  auto it = snapshots_.find(session_id);
  if (it == snapshots_.end()) return session_id;
  const SessionSnapshot& snapshot = it->second;
  const AgentProvider provider = snapshot.provider;
  const std::string key = canonical_hook_provider(provider);
  const auto scoped = provider_scoped_session_id(provider, snapshot.session_id);

  std::optional<std::string> candidate;
  if (scoped) {
    for (const auto& record : known_records_) {
      if (record.provider != provider) continue;
      if (provider_scoped_session_id(provider, record.id) == scoped) {
        candidate = record.id;
        break;
      }
    }
    if (!candidate) {
      for (const auto& detail : known_identities_) {
        if (detail.provider != provider) continue;
        if (provider_scoped_session_id(provider, detail.session_id) == scoped) {
          candidate = snapshot.session_id;
          break;
        }
      }
    }
  }
  if (!candidate || *candidate == session_id) return session_id;
  aliases_[session_id] = *candidate;
  pending_aliases_.push_back({key, session_id, *candidate});
  return *candidate;
}

bool HookSessionAdoption::is_codex_session(const std::string& session_id) const {
  if (starts_with(session_id, "codex:")) return true;
  auto it = snapshots_.find(session_id);
  return it != snapshots_.end() && it->second.provider.kind() == Kind::kCodex;
}

void HookSessionAdoption::keep_snapshot(const SessionSnapshot& snapshot, const std::string& id) {
  snapshots_.insert_or_assign(id, snapshot);
  seen_at_[id] = ++seen_;
  if (snapshots_.size() <= kMaxAdoptionSnapshots) return;
  // Down to three quarters at once, so that this runs seldom.
  std::vector<std::pair<std::uint64_t, std::string>> by_age;
  by_age.reserve(seen_at_.size());
  for (const auto& [key, at] : seen_at_) by_age.emplace_back(at, key);
  std::sort(by_age.begin(), by_age.end());
  const std::size_t keep = kMaxAdoptionSnapshots * 3 / 4;
  for (std::size_t i = 0; i + keep < by_age.size(); ++i) {
    snapshots_.erase(by_age[i].second);
    seen_at_.erase(by_age[i].second);
  }
}

void HookSessionAdoption::forget_ended() {
  for (const auto& id : ended_) {
    snapshots_.erase(id);
    seen_at_.erase(id);
    aliases_.erase(id);
  }
  ended_.clear();
}

SessionEvent HookSessionAdoption::adopt_event(SessionEvent event) {
  forget_ended();
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::Created> || std::is_same_v<E, types::Updated>) {
          keep_snapshot(e.snapshot, e.snapshot.session_id);
          if (e.snapshot.provider.kind() == Kind::kCodex) return;
          std::string adopted = adopt_session_id(e.snapshot.session_id);
          if (adopted != e.snapshot.session_id) {
            e.snapshot.session_id = adopted;
            keep_snapshot(e.snapshot, adopted);
          }
        } else if constexpr (std::is_same_v<E, types::ApprovalRequested> || std::is_same_v<E, types::AutoResolved> ||
                             std::is_same_v<E, types::StopAssistantMessage>) {
          e.session_id = adopt_session_id(e.session_id);
        } else if constexpr (std::is_same_v<E, types::Ended>) {
          ended_.push_back(e.session_id);
          e.session_id = resolve_alias(e.session_id);
          if (e.session_id != ended_.back()) ended_.push_back(e.session_id);
        } else if constexpr (std::is_same_v<E, types::PetStateChanged>) {
          e.session_id = resolve_alias(e.session_id);
        } else if constexpr (std::is_same_v<E, types::UserPrompt>) {
          if (is_title_generation_prompt(e.prompt) && is_codex_session(e.session_id)) {
            skipped_sessions_.insert(e.session_id);
            e.session_id = resolve_alias(e.session_id);
          } else {
            e.session_id = adopt_session_id(e.session_id);
          }
        }
      },
      event);
  return event;
}

bool HookSessionAdoption::should_skip_event(const SessionEvent& event) const {
  if (skipped_sessions_.empty()) return false;
  return skipped_sessions_.contains(event_session_id(event));
}

std::optional<std::string> HookSessionAdoption::provider_for_event(const SessionEvent& event) const {
  if (const auto* created = std::get_if<types::Created>(&event)) return canonical_hook_provider(created->snapshot.provider);
  if (const auto* updated = std::get_if<types::Updated>(&event)) return canonical_hook_provider(updated->snapshot.provider);
  if (snapshots_.empty()) return std::nullopt;
  const std::string& id = event_session_id(event);
  if (auto it = snapshots_.find(id); it != snapshots_.end()) return canonical_hook_provider(it->second.provider);
  for (const auto& [key, snapshot] : snapshots_) {
    if (resolve_alias(key) == id) return canonical_hook_provider(snapshot.provider);
  }
  return std::nullopt;
}

std::vector<HookSessionAlias> HookSessionAdoption::take_pending_aliases() {
  std::vector<HookSessionAlias> out;
  out.swap(pending_aliases_);
  return out;
}

}  // namespace app_lib::session_store
