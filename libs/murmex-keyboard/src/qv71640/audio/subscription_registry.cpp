// The keyboard-audio subscription registry.
#include "murmex_keyboard/qv71640/audio/subscription_registry.h"

#include "base/log.h"
#include "base/runtime/runtime.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
constexpr base::log::Target kSubscriptionRegistryLog{
    "murmex_keyboard::qv71640::audio::subscription_registry"};

} // namespace

bool matches_media_source(const KeyboardAudioTarget &target,
                          const KeyboardAudioIdentity &source) {
  return matches_media_source(
      KeyboardAudioIdentity{target.device_id, target.peripheral_uuid,
                            target.service_uuid},
      source.device_id, source.peripheral_uuid, source.service_uuid);
}

Qv71640SubscriptionRegistry::Qv71640SubscriptionRegistry(
    base::rt::Runtime &runtime, Qv71640AudioServices services)
    : runtime_(&runtime), services_(std::move(services)) {}

// Not a coroutine: the copy of the handle is made here, outside any coroutine
// frame (g++ 12 may destroy a by-value argument temporary of a co_awaited call
// twice).
boost::asio::awaitable<base::Result<bool>>
Qv71640SubscriptionRegistry::ask(const Subscription &subscription,
                                 bool healthy) {
  return runtime_->spawn_blocking([s = subscription, healthy] {
    return healthy ? s->is_healthy() : s->has_active_input();
  });
}

bool Qv71640SubscriptionRegistry::answered_true(
    const base::Result<bool> &answer) {
  if (!answer)
    kSubscriptionRegistryLog.error("[MurmexKeyboard] QV71640 subscription check failed: {}",
               answer.error());
  return answer && *answer;
}

boost::asio::awaitable<base::Status> Qv71640SubscriptionRegistry::sync_target(
    std::optional<KeyboardAudioTarget> target) {
  auto guard = co_await lock_.lock();
  if (target && prepared_ && prepared_->target == *target) {
    const auto healthy_answer = co_await ask(prepared_->subscription, true);
    const bool healthy = answered_true(healthy_answer);
    if (healthy) {
      last_failure_.reset();
      co_return base::Status{};
    }
    kSubscriptionRegistryLog.debug("[MurmexKeyboard] Replacing unhealthy QV71640 FFF1 subscription "
               "device_id={} peripheral_uuid={} "
               "service_uuid={}",
               target->device_id, target->peripheral_uuid,
               target->service_uuid);
  }
  if (prepared_) {
    // Never under a running capture: its stream would be replaced while it still
    // listens. The next routing pass after the capture ends does the replacement.
    const auto active_answer = co_await ask(prepared_->subscription, false);
    if (answered_true(active_answer)) {
      kSubscriptionRegistryLog.debug("[MurmexKeyboard] QV71640 FFF1 subscription kept while a capture runs on it "
                                     "device_id={} peripheral_uuid={}",
                                     prepared_->target.device_id, prepared_->target.peripheral_uuid);
      co_return base::Status{};
    }
  }
  Subscription old = prepared_ ? std::move(prepared_->subscription) : nullptr;
  prepared_.reset();
  last_failure_.reset();
  if (!target) {
    guard.unlock();
    co_return co_await teardown(std::move(old));
  }
  auto options = std::make_shared<Qv71640HostControlledPcmInputOptions>();
  options->hid_path = target->hid_path;
  options->pcm.peripheral_uuid = target->peripheral_uuid;
  options->pcm.service_uuid = target->service_uuid;
  options->pcm.poll_timeout = std::chrono::milliseconds(20);
  options->pcm.output_sample_rate = 16000;
  auto job = std::make_shared<std::pair<Subscription, Qv71640AudioServices>>(
      std::move(old), services_);
  // Every blocking job is a named local moved into spawn_blocking: g++ 12 destroys a
  // lambda temporary of a co_await expression twice, which released the captured
  // shared pointers one time too many.
  auto prepare = [job = std::move(job), options = std::move(options)] {
    job->first.reset(); // the old subscription closes before the new one opens
    return prepare_host_controlled_pcm_subscription(job->second, *options);
  };
  auto prepared = co_await runtime_->spawn_blocking(std::move(prepare));
  if (!prepared) {
    kSubscriptionRegistryLog.error("[MurmexKeyboard] QV71640 preparation task failed: {}",
               prepared.error());
    co_return base::fail("keyboard microphone preparation failed");
  }
  if (!*prepared) {
    const Qv71640Error &e = prepared->error();
    kSubscriptionRegistryLog.warn("[MurmexKeyboard] QV71640 FFF1 subscription preparation failed "
              "device_id={} peripheral_uuid={} kind={} "
              "recovery={} diagnostic={}",
              target->device_id, target->peripheral_uuid,
              failure_kind_name(e.kind()), recovery_action_name(e.recovery()),
              e.detail());
    last_failure_.emplace(*target, e);
    co_return base::fail("prepare keyboard microphone: " + e.display());
  }
  kSubscriptionRegistryLog.debug("[MurmexKeyboard] QV71640 FFF1 subscription prepared on "
             "connection device_id={} peripheral_uuid={} "
             "service_uuid={}",
             target->device_id, target->peripheral_uuid, target->service_uuid);
  // Filled member by member: g++ 12 may destroy a braced temporary twice in a
  // coroutine.
  prepared_.emplace();
  prepared_->target = std::move(*target);
  prepared_->subscription = std::move(**prepared);
  co_return base::Status{};
}

boost::asio::awaitable<std::optional<KeyboardAudioTarget>>
Qv71640SubscriptionRegistry::prepared_target() {
  auto guard = co_await lock_.lock();
  if (!prepared_)
    co_return std::nullopt;
  const auto healthy_answer = co_await ask(prepared_->subscription, true);
  const bool healthy = answered_true(healthy_answer);
  if (!healthy)
    co_return std::nullopt;
  co_return prepared_->target;
}

boost::asio::awaitable<bool>
Qv71640SubscriptionRegistry::is_ready(KeyboardAudioIdentity source) {
  auto guard = co_await lock_.lock();
  if (!prepared_ || !matches_media_source(prepared_->target, source))
    co_return false;
  const auto healthy_answer = co_await ask(prepared_->subscription, true);
  const bool healthy = answered_true(healthy_answer);
  co_return healthy;
}

boost::asio::awaitable<bool> Qv71640SubscriptionRegistry::has_active_input() {
  auto guard = co_await lock_.lock();
  if (!prepared_)
    co_return false;
  const auto active_answer = co_await ask(prepared_->subscription, false);
  const bool active = answered_true(active_answer);
  co_return active;
}

boost::asio::awaitable<StartedInput>
Qv71640SubscriptionRegistry::start_prepared(KeyboardAudioIdentity source,
                                            StartCancelFlag cancel) {
  auto guard = co_await lock_.lock();
  bool ready = prepared_ && matches_media_source(prepared_->target, source);
  if (ready) {
    const auto answer = co_await ask(prepared_->subscription, true);
    ready = answered_true(answer);
  }
  if (ready) {
    Subscription handle = prepared_->subscription;
    guard.unlock();
    auto start = [handle = std::move(handle), cancel = std::move(cancel)] {
      return handle->start_input_cancellable(cancel);
    };
    auto started = co_await runtime_->spawn_blocking(std::move(start));
    if (!started) {
      kSubscriptionRegistryLog.error("[MurmexKeyboard] QV71640 activation task failed: {}",
                 started.error());
      co_return std::unexpected(KeyboardAudioInputError::failed());
    }
    if (*started)
      co_return std::move(**started);
    if (!started->error())
      co_return std::unexpected(KeyboardAudioInputError::cancelled());
    co_return std::unexpected(
        KeyboardAudioInputError::device(std::move(*started->error())));
  }
  if (last_failure_ && matches_media_source(last_failure_->first, source)) {
    co_return std::unexpected(
        KeyboardAudioInputError::device(last_failure_->second));
  }
  co_return std::unexpected(KeyboardAudioInputError::not_ready());
}

boost::asio::awaitable<base::Result<bool>>
Qv71640SubscriptionRegistry::release_unhealthy(KeyboardAudioIdentity source) {
  auto guard = co_await lock_.lock();
  if (!prepared_ || !matches_media_source(prepared_->target, source))
    co_return false;
  const auto healthy_answer = co_await ask(prepared_->subscription, true);
  const bool healthy = answered_true(healthy_answer);
  if (healthy)
    co_return false;
  Prepared taken = std::move(*prepared_);
  prepared_.reset();
  guard.unlock();
  kSubscriptionRegistryLog.debug("[MurmexKeyboard] Releasing unhealthy QV71640 FFF1 subscription "
             "without same-turn activation retry "
             "device_id={} peripheral_uuid={} service_uuid={}",
             taken.target.device_id, taken.target.peripheral_uuid,
             taken.target.service_uuid);
  auto torn = co_await teardown(std::move(taken.subscription));
  if (!torn)
    co_return std::unexpected(torn.error());
  co_return true;
}

boost::asio::awaitable<base::Status>
Qv71640SubscriptionRegistry::teardown(Subscription subscription) {
  if (!subscription)
    co_return base::Status{};
  auto release = [s = std::move(subscription)]() mutable { s.reset(); };
  auto done = co_await runtime_->spawn_blocking(std::move(release));
  if (!done) {
    kSubscriptionRegistryLog.error("[MurmexKeyboard] QV71640 release task failed: {}",
               done.error());
    co_return base::fail("keyboard microphone release failed");
  }
  co_return base::Status{};
}

} // namespace murmex_keyboard::qv71640::audio
