// The snapshot source and the conversions of thread answers.
#include "kivo_tovik_agent_codex/monitor.h"

#include "kivo_tovik_agent_codex/session_reader/app_server.h"

namespace kivo_tovik_agent_codex::monitor {
namespace {

using Value = base::json::Value;
using session_reader::app_server::parse_app_server_thread_snapshot;

TovikError protocol(std::string text) { return TovikError(TovikError::Kind::kProtocol, std::move(text)); }

}  // namespace

CodexAppServerSnapshotSource::CodexAppServerSnapshotSource(
    base::rt::BroadcastSender<CodexAppServerSnapshotUpdate> updates,
    base::rt::Sender<CodexAppServerReadRequest> read_requests,
    std::optional<base::rt::Sender<HydrationRequest>> hydration_requests,
    base::rt::WatchReceiver<CodexAppServerInitialHydration> hydration, std::chrono::steady_clock::duration read_timeout)
    : hydration_(std::move(hydration)),
      hydration_requests_(std::move(hydration_requests)),
      updates_(std::move(updates)),
      read_requests_(std::move(read_requests)),
      hydrated_(std::make_shared<bool>(!hydration_requests_.has_value())),
      read_timeout_(read_timeout) {}

boost::asio::awaitable<ReadReply> CodexAppServerSnapshotSource::read_thread(base::rt::Clock& clock,
                                                                           std::string thread_id) {
  auto [reply, answer] = base::rt::oneshot<ReadReply>();
  CodexAppServerReadRequest request{std::move(thread_id), clock.now() + read_timeout_, std::move(reply)};
  auto sent = co_await read_requests_.send(std::move(request));
  if (!sent) co_return std::unexpected(TovikError(TovikError::Kind::kOther, "codex app-server snapshot source stopped"));
  auto got = co_await answer.recv();
  if (!got) co_return std::unexpected(TovikError(TovikError::Kind::kOther, "codex app-server snapshot source stopped"));
  co_return std::move(*got);
}

bool CodexAppServerSnapshotSource::try_request(CodexAppServerReadRequest request) {
  return read_requests_.try_send(std::move(request)).has_value();
}

bool CodexAppServerSnapshotSource::request_hydration() {
  if (!hydration_requests_) return false;
  auto sent = hydration_requests_->try_send(HydrationRequest{});
  return sent || sent.error().is_full();
}

CodexAppServerInitialHydration CodexAppServerSnapshotSource::hydration() const { return *hydration_.borrow(); }

// Subscribed only when asked: the ring keeps each update until every receiver has read
// it, so a receiver nobody reads would keep the last capacity's worth of whole snapshots.
base::rt::BroadcastReceiver<CodexAppServerSnapshotUpdate> CodexAppServerSnapshotSource::take_subscription() {
  return updates_.subscribe();
}

std::expected<CodexSessionSnapshot, TovikError> direct_thread_read_result(const Value& result,
                                                                          std::string_view thread_id) {
  const std::string id(thread_id);
  if (!result.is_object() || !result.contains("thread")) {
    return std::unexpected(protocol("Codex thread/read returned no thread for " + id));
  }
  const Value& thread = result["thread"];
  if (!thread.is_object() || !thread.contains("turns") || !thread["turns"].is_array()) {
    return std::unexpected(protocol("Codex thread/read returned no turns for " + id));
  }
  auto snapshot = parse_app_server_thread_snapshot(thread);
  if (!snapshot) return std::unexpected(protocol("Codex thread/read returned an invalid thread for " + id));
  if (snapshot->session_id != id) {
    return std::unexpected(
        protocol("Codex thread/read returned thread " + snapshot->session_id + " for requested " + id));
  }
  return std::move(*snapshot);
}

std::expected<std::vector<CodexAppServerSnapshotUpdate>, TovikError> thread_list_snapshot_updates(
    const Value& result) {
  if (!result.is_object() || !result.contains("data") || !result["data"].is_array()) {
    return std::unexpected(protocol("Codex thread/list returned invalid data"));
  }
  std::vector<CodexAppServerSnapshotUpdate> updates;
  for (const auto& thread : result["data"]) {
    auto snapshot = parse_app_server_thread_snapshot(thread);
    if (!snapshot) return std::unexpected(protocol("Codex thread/list returned an invalid thread"));
    updates.push_back(CodexAppServerSnapshotUpdate{std::move(*snapshot), false, false});
  }
  return updates;
}

}  // namespace kivo_tovik_agent_codex::monitor
