// Approvals that wait because someone could see them. When the last viewer leaves (the
// companion page hides or disconnects, the last JSON-RPC client closes), each of them gets
// the at-once answer it would have had with nobody watching, and its feed item ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "kivo_tovik_protocol/uuid.h"

namespace kivo_tovik_core::hooks {
class HookDaemon;
}  // namespace kivo_tovik_core::hooks

namespace app_lib::session_store {

// Managed state of the session store module.
class HeldApprovals {
 public:
  struct Held {
    kivo_tovik_protocol::Uuid id;
    bool allow = false;  // the at-once answer: allow, else ask
    std::shared_ptr<kivo_tovik_core::hooks::HookDaemon> daemon;
    std::chrono::steady_clock::time_point since;
  };
  // Holds one approval; those older than the bridge's own wait are forgotten.
  void hold(Held held);
  // Lets go of the approval `id` (its wait ended): whether it was held.
  bool release(const kivo_tovik_protocol::Uuid& id);
  // Takes every held approval.
  [[nodiscard]] std::vector<Held> take_all();
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Held> held_;
};

// Unless someone can still see approvals, answers every held approval at once (on the
// runtime; returns at once).
void answer_held_approvals_if_unviewed(const AppHandle& app);

// Answers every held approval at once, viewed or not, and waits (at most 500 ms) until
// the answers are written to their bridges. For the application's exit, before the hook
// socket closes; not on a runtime worker.
void answer_held_approvals_at_exit(const AppHandle& app);

// Watches the page registry's companion and pet windows for their last viewer leaving.
void watch_approval_viewers(const AppHandle& app);

}  // namespace app_lib::session_store
