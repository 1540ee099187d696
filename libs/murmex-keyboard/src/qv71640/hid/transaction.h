// The transaction frame every grouped exchange of the client runs in: the shared
// device-operation lock without waiting, the path's transaction lock, the stale-report
// drain, then the body; released in reverse order on every path.
#pragma once

#include <mutex>
#include <utility>

#include "murmex_keyboard/qv71640/hid/client.h"

namespace murmex_keyboard::qv71640::hid {

template <class F>
auto Qv71640HidClient::transaction(F&& body) -> decltype(body()) {
  auto operation = begin_regular_device_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::lock_guard lock(path_locks_->transaction_lock());
  if (auto drained = drain_pending_reports_unlocked(); !drained) return std::unexpected(std::move(drained.error()));
  return body();
}

}  // namespace murmex_keyboard::qv71640::hid
