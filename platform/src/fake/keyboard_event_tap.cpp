// The scriptable keyboard event tap.
#include "platform/fake/keyboard_event_tap.h"

namespace platform::fake {

class FakeKeyboardEventTaps::Tap final : public KeyboardEventTap {
 public:
  Tap(std::shared_ptr<FakeKeyboardEventTaps> owner, std::shared_ptr<const TapCallback> callback)
      : owner_(std::move(owner)), callback_(std::move(callback)) {}
  ~Tap() override {
    std::lock_guard lock(owner_->mu_);
    if (owner_->live_ == this) {
      owner_->live_ = nullptr;
      owner_->live_callback_.reset();
      owner_->enabled_ = false;
    }
  }

  base::Status attach_to_current_run_loop() override {
    std::lock_guard lock(owner_->mu_);
    if (owner_->attach_error_) return base::fail(*owner_->attach_error_);
    return {};
  }

  void set_enabled(bool enabled) override {
    std::lock_guard lock(owner_->mu_);
    if (owner_->live_ != this) return;
    owner_->enabled_ = enabled;
    if (enabled) ++owner_->enable_calls_;
  }

  void run() override {
    auto& o = *owner_;
    std::unique_lock lock(o.mu_);
    o.running_ = true;
    o.cv_.notify_all();
    while (true) {
      o.cv_.wait(lock, [&] { return stopped_ || (o.live_ == this && !o.queue_.empty()); });
      if (stopped_) break;
      auto event = o.queue_.front();
      o.queue_.pop_front();
      lock.unlock();
      const auto verdict = (*callback_)(event);
      lock.lock();
      o.delivered_.push_back({event, verdict, std::this_thread::get_id()});
      o.cv_.notify_all();
    }
    o.running_ = false;
    o.cv_.notify_all();
  }

  void stop() override {
    std::lock_guard lock(owner_->mu_);
    stopped_ = true;
    owner_->cv_.notify_all();
  }

 private:
  std::shared_ptr<FakeKeyboardEventTaps> owner_;
  std::shared_ptr<const TapCallback> callback_;
  bool stopped_ = false;  // guarded by the owner's mutex
};

void FakeKeyboardEventTaps::set_supported(bool supported) {
  std::lock_guard lock(mu_);
  supported_ = supported;
}
void FakeKeyboardEventTaps::fail_create(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  create_error_ = std::move(error);
}
void FakeKeyboardEventTaps::fail_attach(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  attach_error_ = std::move(error);
}
void FakeKeyboardEventTaps::set_hardware_flags(std::uint64_t flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}
void FakeKeyboardEventTaps::set_hardware_key_down(std::uint16_t key_code, bool down) {
  std::lock_guard lock(mu_);
  keys_[key_code] = down;
}

void FakeKeyboardEventTaps::feed(const TapEvent& event) {
  std::lock_guard lock(mu_);
  queue_.push_back(event);
  cv_.notify_all();
}

bool FakeKeyboardEventTaps::wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
}

bool FakeKeyboardEventTaps::wait_running(bool running, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return running_ == running; });
}

std::vector<FakeKeyboardEventTaps::Delivered> FakeKeyboardEventTaps::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}
bool FakeKeyboardEventTaps::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}
std::size_t FakeKeyboardEventTaps::enable_calls() const {
  std::lock_guard lock(mu_);
  return enable_calls_;
}
std::size_t FakeKeyboardEventTaps::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

TapVerdict FakeKeyboardEventTaps::invoke(const TapEvent& event) {
  std::shared_ptr<const TapCallback> callback;
  {
    std::lock_guard lock(mu_);
    callback = live_callback_;
  }
  return callback ? (*callback)(event) : TapVerdict::Pass;
}

bool FakeKeyboardEventTaps::supported() const {
  std::lock_guard lock(mu_);
  return supported_;
}

base::Result<std::unique_ptr<KeyboardEventTap>> FakeKeyboardEventTaps::create_tap(TapCallback callback) {
  auto shared = std::make_shared<const TapCallback>(std::move(callback));
  std::lock_guard lock(mu_);
  if (!supported_) return base::fail("keyboard event taps are unsupported");
  if (create_error_) return base::fail(*create_error_);
  auto tap = std::make_unique<Tap>(shared_from_this(), shared);
  live_ = tap.get();
  live_callback_ = std::move(shared);
  enabled_ = false;
  ++created_;
  return tap;
}

std::uint64_t FakeKeyboardEventTaps::hardware_modifier_flags() {
  std::lock_guard lock(mu_);
  return flags_;
}

bool FakeKeyboardEventTaps::hardware_key_down(std::uint16_t key_code) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key_code);
  return it != keys_.end() && it->second;
}

}  // namespace platform::fake
