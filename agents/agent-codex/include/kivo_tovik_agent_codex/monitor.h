// The records between a snapshot consumer and the client's host task (published
// snapshots, thread reads, the hydration state), and the conversions of thread answers.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/codec.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/watch.h"
#include "kivo_tovik_agent_codex/session_reader/snapshot.h"
#include "kivo_tovik_protocol/error.h"

namespace kivo_tovik_agent_codex::monitor {

using kivo_tovik_protocol::TovikError;
using session_reader::CodexSessionSnapshot;

// One published snapshot: whether a pet state went with it, whether it had its turns.
struct CodexAppServerSnapshotUpdate {
  CodexSessionSnapshot snapshot;
  bool publish = false;
  bool history = false;
};

using ReadReply = std::expected<CodexSessionSnapshot, TovikError>;

// A thread read asked of the host task, answered by the deadline or refused after it.
struct CodexAppServerReadRequest {
  std::string thread_id;
  base::rt::Clock::TimePoint deadline;
  base::rt::OneshotSender<ReadReply> reply;
};

struct HydrationNotYet {};
struct HydrationReady {
  std::vector<CodexAppServerSnapshotUpdate> updates;
};
struct HydrationFailed {
  std::string error;
};
using CodexAppServerInitialHydration = std::variant<HydrationNotYet, HydrationReady, HydrationFailed>;

struct HydrationRequest {};

// What a consumer holds: the hydration state, the request queues, the update channel.
// Thread-safe.
class CodexAppServerSnapshotSource {
 public:
  CodexAppServerSnapshotSource(base::rt::BroadcastSender<CodexAppServerSnapshotUpdate> updates,
                               base::rt::Sender<CodexAppServerReadRequest> read_requests,
                               std::optional<base::rt::Sender<HydrationRequest>> hydration_requests,
                               base::rt::WatchReceiver<CodexAppServerInitialHydration> hydration,
                               std::chrono::steady_clock::duration read_timeout);

  // Asks the host task for one thread read bounded by the read timeout on `clock`;
  // "codex app-server snapshot source stopped" when the host is gone.
  [[nodiscard]] boost::asio::awaitable<ReadReply> read_thread(base::rt::Clock& clock, std::string thread_id);
  // Queues a read request built by the caller without waiting; false when the queue is
  // full or the host is gone.
  [[nodiscard]] bool try_request(CodexAppServerReadRequest request);
  // Asks for a hydration unless one is queued already; false when the host is gone.
  [[nodiscard]] bool request_hydration();
  // The last hydration result.
  [[nodiscard]] CodexAppServerInitialHydration hydration() const;
  // A new subscription: the updates published from now on.
  [[nodiscard]] base::rt::BroadcastReceiver<CodexAppServerSnapshotUpdate> take_subscription();
  [[nodiscard]] bool hydrated() const noexcept { return *hydrated_; }

 private:
  base::rt::WatchReceiver<CodexAppServerInitialHydration> hydration_;
  std::optional<base::rt::Sender<HydrationRequest>> hydration_requests_;
  base::rt::BroadcastSender<CodexAppServerSnapshotUpdate> updates_;
  base::rt::Sender<CodexAppServerReadRequest> read_requests_;
  std::shared_ptr<bool> hydrated_;
  std::chrono::steady_clock::duration read_timeout_;
};

// The snapshot of a "thread/read" result for the requested id; protocol errors for a
// missing thread, missing turns, an invalid thread or another thread's answer.
[[nodiscard]] std::expected<CodexSessionSnapshot, TovikError> direct_thread_read_result(
    const base::json::Value& result, std::string_view thread_id);
// One update per listed thread (both flags clear), in the server's order; protocol
// errors "Codex thread/list returned invalid data" / "... an invalid thread".
[[nodiscard]] std::expected<std::vector<CodexAppServerSnapshotUpdate>, TovikError> thread_list_snapshot_updates(
    const base::json::Value& result);

}  // namespace kivo_tovik_agent_codex::monitor
