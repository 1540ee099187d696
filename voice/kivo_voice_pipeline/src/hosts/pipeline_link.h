// A host's link to its pipeline: the handle shared with a relay task that moves the
// pipeline's events into a receiver the host task can wait on together with its other
// queues. Closing the link drops the host's command sender, so the pipeline (and with
// it the relay) ends once no other sender is left.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/runner.h"

namespace kivo_voice_pipeline::local_audio::detail {

// A host handle's send to its pipeline's command queue: no queue (released) or a closed
// one is the closed-channel error. The sender must outlive the send.
inline boost::asio::awaitable<PipelineResult<void>> send_command(
    const std::optional<base::rt::Sender<PipelineCommand>>* commands, PipelineCommand command) {
  if (!commands->has_value()) co_return std::unexpected(PipelineError::command_channel_closed());
  auto sent = co_await (*commands)->send(std::move(command));
  if (!sent) co_return std::unexpected(PipelineError::command_channel_closed());
  co_return PipelineResult<void>{};
}

inline PipelineResult<void> blocking_send_command(const std::optional<base::rt::Sender<PipelineCommand>>& commands,
                                                  PipelineCommand command) {
  if (!commands || !commands->blocking_send(std::move(command))) {
    return std::unexpected(PipelineError::command_channel_closed());
  }
  return {};
}

inline boost::asio::awaitable<void> relay_events(std::shared_ptr<PipelineHandle> pipeline,
                                                 base::rt::Sender<PipelineEvent> out) {
  for (;;) {
    auto event = co_await pipeline->next_event();
    if (!event) co_return;
    auto sent = co_await out.send(std::move(*event));
    if (!sent) co_return;
  }
}

class PipelineLink {
 public:
  PipelineLink(base::rt::Runtime& runtime, PipelineHandle pipeline)
      : runtime_(&runtime), pipeline_(std::make_shared<PipelineHandle>(std::move(pipeline))) {
    auto [tx, rx] = base::rt::channel<PipelineEvent>(1);
    events_.emplace(std::move(rx));
    (void)runtime.spawn(relay_events(pipeline_, std::move(tx)));
  }
  PipelineLink(PipelineLink&&) noexcept = default;
  PipelineLink& operator=(PipelineLink&&) = delete;
  PipelineLink(const PipelineLink&) = delete;
  PipelineLink& operator=(const PipelineLink&) = delete;
  ~PipelineLink() {
    if (pipeline_) pipeline_->close_commands();
  }

  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> send(PipelineCommand command) const {
    return pipeline_->send(std::move(command));
  }
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> join() { return pipeline_->join(); }
  [[nodiscard]] base::rt::Receiver<PipelineEvent>& events() { return *events_; }
  [[nodiscard]] base::rt::Runtime& runtime() const { return *runtime_; }

 private:
  base::rt::Runtime* runtime_;
  std::shared_ptr<PipelineHandle> pipeline_;
  std::optional<base::rt::Receiver<PipelineEvent>> events_;
};

// The clock of the hosts' waits on a device at a commit: they bound a device, so they
// run in real time whatever clock the runtime was given.
inline base::rt::Clock& device_clock() {
  static base::rt::RealClock clock;
  return clock;
}

}  // namespace kivo_voice_pipeline::local_audio::detail
