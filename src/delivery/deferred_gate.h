// Gate finishing that waits while the shortcut locks are held: finishing a shortcut gate
// releases the temporary shortcut layers, which takes the shortcut reconcile lock, so a
// finish asked for inside a claimed finalisation runs once those locks are left.
#pragma once

#include <optional>
#include <vector>

#include "app_lib/shortcut_core/runtime.h"

namespace app_lib::delivery::detail {

// Finishes the gate of `token` (when given), or queues it while a DeferGateFinishing
// scope is open on this thread.
void finish_gate(std::optional<shortcut::ShortcutGateToken> token);

// Queues this thread's gate finishes until `run` (or destruction). Not nestable.
class DeferGateFinishing {
 public:
  DeferGateFinishing();
  ~DeferGateFinishing();
  DeferGateFinishing(const DeferGateFinishing&) = delete;
  DeferGateFinishing& operator=(const DeferGateFinishing&) = delete;
  // Closes the scope and finishes the queued gates in order.
  void run();

 private:
  std::vector<shortcut::ShortcutGateToken> queued_;
  bool open_ = true;
};

}  // namespace app_lib::delivery::detail
