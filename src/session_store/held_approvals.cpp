// Approvals held for a viewer, and their at-once answers once nobody can see them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/held_approvals.h"

#include <algorithm>
#include <utility>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/session_store/approval_routing.h"
#include "app_lib/session_store/forwarding.h"
#include "app_lib/window_host/host.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"

namespace app_lib::session_store {
namespace {

constexpr base::log::Target kHeldLog{"app_lib::session_store"};
// The bridge gives up on its own after 120 s: an approval held longer is over.
constexpr auto kHeldBound = std::chrono::seconds(130);

// A bridge told "answered" is one whose answer reaches it before the hook socket goes.
constexpr auto kExitWriteBound = std::chrono::milliseconds(500);

// Gives each taken approval its at-once answer; `when` says why in the log.
boost::asio::awaitable<void> answer_taken(AppHandle app, std::vector<HeldApprovals::Held> taken, std::string when) {
  const AppHandle handle = app;
  for (auto& approval : taken) {
    const auto decision = approval.allow ? kivo_tovik_protocol::ApprovalDecision::kAllow
                                         : kivo_tovik_protocol::ApprovalDecision::kAsk;
    std::optional<std::string> why = std::string(approval.allow ? kAutoAllowReason : kDelegateReason);
    const std::string request = approval.id.to_string();
    auto answered = co_await approval.daemon->resolve_approval(approval.id, decision, why);
    if (!answered) {
      // Answered already (by the user, or the bridge gave up): nothing waits any more.
      kHeldLog.debug("[SessionStore] held hook approval request_id={} no longer waits: {}", request, answered.error());
      continue;
    }
    kHeldLog.info("[SessionStore] hook approval answered at once {} request_id={} decision={}", when, request,
                  approval.allow ? "Allow" : "Ask");
    // Allow and ask both end the feed item as resolved.
    if (auto pet = handle.try_state<PetCompanion>()) pet->resolve_companion_request(request, CompanionMessageStatus::kResolved);
  }
}

boost::asio::awaitable<void> answer_held(AppHandle app) {
  const AppHandle handle = app;
  auto held = handle.try_state<HeldApprovals>();
  if (!held || hook_pet_preview_enabled(handle)) co_return;
  co_await answer_taken(handle, held->take_all(), "after its last viewer left");
}

boost::asio::awaitable<void> answer_held_for_exit(AppHandle app) {
  const AppHandle handle = app;
  auto held = handle.try_state<HeldApprovals>();
  if (!held) co_return;
  auto taken = held->take_all();
  if (taken.empty()) co_return;
  const auto daemon = taken.front().daemon;
  co_await answer_taken(handle, std::move(taken), "as the application exits");
  if (!co_await daemon->answers_written(kExitWriteBound)) {
    kHeldLog.warn("[SessionStore] hook approval answers not all written within {} ms of the exit",
                  kExitWriteBound.count());
  }
}

}  // namespace

void HeldApprovals::hold(Held held) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(held_, [now](const Held& h) { return now - h.since > kHeldBound; });
  held_.push_back(std::move(held));
}

bool HeldApprovals::release(const kivo_tovik_protocol::Uuid& id) {
  std::lock_guard lock(mu_);
  return std::erase_if(held_, [&](const Held& h) { return h.id == id; }) > 0;
}

std::vector<HeldApprovals::Held> HeldApprovals::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, {});
}

std::size_t HeldApprovals::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void answer_held_approvals_if_unviewed(const AppHandle& app) {
  auto held = app.try_state<HeldApprovals>();
  if (!held || held->size() == 0) return;
  (void)app.runtime().spawn(answer_held(app));
}

void answer_held_approvals_at_exit(const AppHandle& app) {
  auto held = app.try_state<HeldApprovals>();
  if (!held || held->size() == 0) return;
  app.runtime().block_on(answer_held_for_exit(app));
}

void watch_approval_viewers(const AppHandle& app) {
  auto windows = window_host::page_windows(app);
  auto held = app.try_state<HeldApprovals>();
  if (!windows || !held) return;
  // The registry outlives the managed state: the listener holds it weakly, and a
  // handle only while it runs.
  struct Watch {
    AppHandle app;
  };
  auto watch = std::make_shared<Watch>(Watch{app});
  (void)app.manage(watch);
  windows->on_view_change([weak = std::weak_ptr<Watch>(watch)](std::string_view label) {
    if (label != "companion" && label != "pet") return;
    if (auto held_watch = weak.lock()) answer_held_approvals_if_unviewed(held_watch->app);
  });
}

}  // namespace app_lib::session_store
