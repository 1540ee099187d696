// A local-API client's voice session at its leaving: its stops run to their end first.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "client_voice.h"

#include <utility>

#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::local_api::detail {
namespace {
constexpr base::log::Target kClientVoiceLog{"app_lib::local_api::client_voice"};
}  // namespace

ClientVoice::ClientVoice(AppHandle app, std::string who, std::function<bool()> still_gone)
    : app_(std::move(app)), who_(std::move(who)), still_gone_(std::move(still_gone)) {}

std::shared_ptr<void> ClientVoice::stop_running() {
  {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->stop_ended(); });
}

void ClientVoice::stop_ended() {
  std::optional<std::string> cancel;
  {
    std::lock_guard lock(mu_);
    if (--stops_ == 0 && gone_) cancel = std::exchange(gone_, std::nullopt);
  }
  if (cancel) (void)app_.runtime().spawn(cancel_unless_back(shared_from_this(), std::move(*cancel)));
}

boost::asio::awaitable<void> ClientVoice::left(std::string client_id) {
  {
    std::lock_guard lock(mu_);
    if (stops_ > 0) {
      kClientVoiceLog.info("[LocalApi] {} left while its stop runs: the stop finishes first", who_);
      gone_ = std::move(client_id);
      co_return;
    }
  }
  co_await cancel_unless_back(shared_from_this(), std::move(client_id));
}

boost::asio::awaitable<void> ClientVoice::cancel_unless_back(std::shared_ptr<ClientVoice> self,
                                                             std::string client_id) {
  if (self->still_gone_ && !self->still_gone_()) co_return;
  co_await cancel_client_session(self->app_, std::move(client_id), self->who_);
}

boost::asio::awaitable<void> cancel_client_session(AppHandle app, std::string client_id, std::string who) {
  auto slot = app.try_state<voice_input::VoiceInputManagerSlot>();
  if (!slot) co_return;
  std::optional<std::string> window;
  {
    auto guard = co_await slot->mutex.lock();
    if (slot->manager && slot->manager->active && slot->manager->active->client_id == client_id) {
      window = slot->manager->active->source_window;
    }
  }
  if (!window) co_return;
  auto cancelled = co_await voice_input::cancel_voice_input_core_with_metadata(*slot, client_id, *window, std::nullopt);
  if (cancelled) {
    voice_input::finish_cancelled_trace(app, *cancelled);
    kClientVoiceLog.info("[LocalApi] {} closed mid-dictation: its voice session was cancelled", who);
  }
}

}  // namespace app_lib::local_api::detail
