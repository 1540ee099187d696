// The completion continuation attempt a shortcut start makes before its workflow: a
// long-press vibe-coding action claims the armed continuation, prepares the agent's
// session and runs its turn as a "vibe_coding" polish turn into that session.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"

namespace app_lib::shortcut::continuation_start {

// NotApplicable: the start goes on with its workflow. Stale: the press no longer owns the
// gate; the start ends. Consumed: the press was used for the continuation and every
// release was made here (or by the polish turn it started); the start ends.
enum class ContinuationAttempt : std::uint8_t { NotApplicable, Stale, Consumed };

// The attempt. Only a long-press action whose delivery target is the vibe-coding system
// voice action can claim a continuation. Runs inside the start task; never throws.
[[nodiscard]] boost::asio::awaitable<ContinuationAttempt> try_start(AppHandle app, ShortcutAction action,
                                                                   ShortcutStartTrigger start_trigger,
                                                                   delivery::DeliveryOperationReceipt receipt);

}  // namespace app_lib::shortcut::continuation_start
