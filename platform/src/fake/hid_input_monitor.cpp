// Scriptable HID input monitoring.
#include "platform/fake/hid_input_monitor.h"

namespace platform::fake {

class FakeHidInputMonitoring::Manager final : public HidInputManager {
 public:
  Manager(std::shared_ptr<FakeHidInputMonitoring> owner, HidInputCallback callback)
      : owner_(std::move(owner)), callback_(std::move(callback)) {}
  ~Manager() override {
    std::lock_guard lock(owner_->mu_);
    --owner_->open_managers_;
    owner_->cv_.notify_all();
  }

  std::size_t attach_and_count_devices() override {
    std::lock_guard lock(owner_->mu_);
    return owner_->device_count_;
  }

  void run_slice(std::chrono::nanoseconds slice) override {
    auto& o = *owner_;
    std::unique_lock lock(o.mu_);
    ++o.slices_;
    if (o.hold_) {
      ++o.held_slices_;
      o.cv_.notify_all();
      o.cv_.wait(lock, [&] { return !o.hold_; });
      --o.held_slices_;
      o.cv_.notify_all();
    }
    if (!o.cv_.wait_for(lock, slice, [&] { return !o.queue_.empty(); })) return;
    auto value = o.queue_.front();
    o.queue_.pop_front();
    ++o.delivering_;
    lock.unlock();
    struct Done {
      FakeHidInputMonitoring& o;
      ~Done() {
        std::lock_guard relock(o.mu_);
        --o.delivering_;
        o.cv_.notify_all();
      }
    } done{o};
    callback_(value);
  }

 private:
  std::shared_ptr<FakeHidInputMonitoring> owner_;
  HidInputCallback callback_;
};

void FakeHidInputMonitoring::set_access(HidListenAccess access) {
  std::lock_guard lock(mu_);
  access_ = access;
}
void FakeHidInputMonitoring::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  open_error_ = std::move(error);
}
void FakeHidInputMonitoring::set_device_count(std::size_t count) {
  std::lock_guard lock(mu_);
  device_count_ = count;
}
void FakeHidInputMonitoring::push(const HidInputValue& value) {
  std::lock_guard lock(mu_);
  queue_.push_back(value);
  cv_.notify_all();
}
bool FakeHidInputMonitoring::wait_drained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && delivering_ == 0; });
}
bool FakeHidInputMonitoring::wait_open(bool open, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return (open_managers_ > 0) == open; });
}
std::vector<HidInputMatching> FakeHidInputMonitoring::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::size_t FakeHidInputMonitoring::slices() const {
  std::lock_guard lock(mu_);
  return slices_;
}

void FakeHidInputMonitoring::hold_slices(bool held) {
  std::lock_guard lock(mu_);
  hold_ = held;
  cv_.notify_all();
}
bool FakeHidInputMonitoring::wait_slice_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_slices_ > 0; });
}
bool FakeHidInputMonitoring::slice_held() const {
  std::lock_guard lock(mu_);
  return held_slices_ > 0;
}

HidListenAccess FakeHidInputMonitoring::check_listen_access() {
  std::lock_guard lock(mu_);
  return access_;
}

base::Result<std::unique_ptr<HidInputManager>> FakeHidInputMonitoring::open(const HidInputMatching& matching,
                                                                            HidInputCallback callback) {
  std::lock_guard lock(mu_);
  opened_.push_back(matching);
  if (open_error_) return base::fail(*open_error_);
  ++open_managers_;
  cv_.notify_all();
  return std::make_unique<Manager>(shared_from_this(), std::move(callback));
}

}  // namespace platform::fake
