// The scriptable HID host: endpoints fan input reports out to their open handles, and
// a handle's timed read waits on the endpoint's clock.
#include "platform/fake/hid.h"

#include <algorithm>
#include <cstring>
#include <fmt/core.h>

#include "base/runtime/blocking.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"

namespace platform::fake {

using Report = std::vector<std::uint8_t>;

struct FakeHidEndpoint::State {
  mutable std::mutex mutex;
  WriteHandler handler;
  std::optional<std::string> write_error;
  std::optional<std::string> read_error;
  std::vector<Report> writes;
  std::vector<std::pair<std::uint64_t, base::rt::UnboundedSender<Report>>> handles;
  std::uint64_t next_handle = 0;
};

class FakeHidEndpoint::Handle final : public HidDevice {
 public:
  Handle(base::rt::Clock& clock, std::shared_ptr<State> state, std::uint64_t id, base::rt::Receiver<Report> rx)
      : clock_(&clock), state_(std::move(state)), id_(id), rx_(std::move(rx)) {}
  ~Handle() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->handles, [&](const auto& h) { return h.first == id_; });
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  base::Status write(std::span<const std::uint8_t> report) override {
    WriteHandler handler;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->write_error) return base::fail(*state_->write_error);
      state_->writes.emplace_back(report.begin(), report.end());
      handler = state_->handler;
    }
    if (handler) return handler(report);
    return {};
  }

  base::Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->read_error) return base::fail(*state_->read_error);
    }
    std::optional<Report> report;
    if (timeout <= std::chrono::milliseconds::zero()) {
      auto item = rx_.try_recv();
      if (item) report = std::move(*item);
    } else {
      auto item = base::rt::blocking_recv_for(rx_, *clock_, timeout);
      if (item && *item) report = std::move(**item);
    }
    if (!report) return std::size_t{0};
    const std::size_t n = std::min(buffer.size(), report->size());
    std::memcpy(buffer.data(), report->data(), n);
    return n;
  }

 private:
  base::rt::Clock* clock_;
  std::shared_ptr<State> state_;
  std::uint64_t id_;
  base::rt::Receiver<Report> rx_;
};

FakeHidEndpoint::FakeHidEndpoint(base::rt::Clock& clock) : clock_(&clock), state_(std::make_shared<State>()) {}

FakeHidEndpoint::~FakeHidEndpoint() = default;

void FakeHidEndpoint::set_write_handler(WriteHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeHidEndpoint::push_input(std::vector<std::uint8_t> report) {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, tx] : state_->handles) (void)tx.send(report);
}

void FakeHidEndpoint::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->write_error = std::move(error);
}

void FakeHidEndpoint::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->read_error = std::move(error);
}

std::vector<std::vector<std::uint8_t>> FakeHidEndpoint::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

void FakeHidEndpoint::clear_writes() {
  std::lock_guard lock(state_->mutex);
  state_->writes.clear();
}

std::size_t FakeHidEndpoint::open_handles() const {
  std::lock_guard lock(state_->mutex);
  return state_->handles.size();
}

std::unique_ptr<HidDevice> FakeHidEndpoint::open() {
  auto [tx, rx] = base::rt::unbounded_channel<Report>();
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_handle++;
  state_->handles.emplace_back(id, std::move(tx));
  return std::make_unique<Handle>(*clock_, state_, id, std::move(rx));
}

// ---- host ----

class FakeHidHost::Context final : public HidContext {
 public:
  Context(FakeHidHost& host, std::vector<Listed> listed) : host_(&host), listed_(std::move(listed)) {
    for (const Listed& l : listed_) infos_.push_back(l.info);
  }

  const std::vector<HidDeviceInfo>& devices() const override { return infos_; }

  base::Result<std::unique_ptr<HidDevice>> open_path(std::string_view path) override {
    std::shared_ptr<FakeHidEndpoint> endpoint;
    {
      std::lock_guard lock(host_->mutex_);
      if (host_->open_error_) return base::fail(*host_->open_error_);
      // A device attached after the context was created still opens, as with the library.
      for (const Listed& l : host_->devices_) {
        if (l.info.path == path) endpoint = l.endpoint;
      }
    }
    if (!endpoint) {
      return base::fail(fmt::format("Failed to open a device with path '{}': No such file or directory", path));
    }
    return endpoint->open();
  }

 private:
  FakeHidHost* host_;
  std::vector<Listed> listed_;
  std::vector<HidDeviceInfo> infos_;
};

base::Result<std::unique_ptr<HidContext>> FakeHidHost::create_context() {
  std::lock_guard lock(mutex_);
  if (context_error_) return base::fail(*context_error_);
  ++contexts_created_;
  if (base::rt::Runtime::on_worker_thread()) ++contexts_created_on_workers_;
  return std::unique_ptr<HidContext>(std::make_unique<Context>(*this, devices_));
}

void FakeHidHost::add_device(HidDeviceInfo info, std::shared_ptr<FakeHidEndpoint> endpoint) {
  std::lock_guard lock(mutex_);
  devices_.push_back(Listed{std::move(info), std::move(endpoint)});
}

void FakeHidHost::remove_device(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const Listed& l) { return l.info.path == path; });
}

void FakeHidHost::fail_contexts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  context_error_ = std::move(error);
}

void FakeHidHost::fail_opens(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

std::size_t FakeHidHost::contexts_created() const {
  std::lock_guard lock(mutex_);
  return contexts_created_;
}

std::size_t FakeHidHost::contexts_created_on_workers() const {
  std::lock_guard lock(mutex_);
  return contexts_created_on_workers_;
}

}  // namespace platform::fake

namespace platform::fake {

std::optional<std::string> FakeHidRegistry::physical_device_unique_id(std::uint64_t registry_entry_id) {
  std::lock_guard lock(mutex_);
  lookups_.push_back(registry_entry_id);
  for (const auto& [id, value] : entries_) {
    if (id == registry_entry_id) return value;
  }
  return std::nullopt;
}

void FakeHidRegistry::set_entry(std::uint64_t id, std::optional<std::string> unique_id) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(id, std::move(unique_id));
}

std::vector<std::uint64_t> FakeHidRegistry::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

}  // namespace platform::fake
