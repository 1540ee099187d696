// A scriptable HID host for tests: listed devices backed by in-process endpoints that
// record every output report and deliver input reports to every open handle (as
// hidraw does), with reads that wait on the injectable clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "platform/hid.h"

namespace platform::fake {

// The device side of one fake interface. Thread-safe.
class FakeHidEndpoint {
 public:
  // Called for every write that the endpoint lets through; its error fails the write.
  using WriteHandler = std::function<base::Status(std::span<const std::uint8_t>)>;

  explicit FakeHidEndpoint(base::rt::Clock& clock);
  ~FakeHidEndpoint();
  FakeHidEndpoint(const FakeHidEndpoint&) = delete;
  FakeHidEndpoint& operator=(const FakeHidEndpoint&) = delete;

  // Runs on the writing thread, with no lock of the endpoint held.
  void set_write_handler(WriteHandler handler);
  // Queues one input report for every handle open now.
  void push_input(std::vector<std::uint8_t> report);
  // Writes (or reads) fail with `error` until cleared with none.
  void fail_writes(std::optional<std::string> error);
  void fail_reads(std::optional<std::string> error);

  // Every report written through any handle, in order.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> writes() const;
  void clear_writes();
  [[nodiscard]] std::size_t open_handles() const;
  [[nodiscard]] base::rt::Clock& clock() const noexcept { return *clock_; }

  // Opens a handle; used by FakeHidHost.
  [[nodiscard]] std::unique_ptr<HidDevice> open();

 private:
  class Handle;
  struct State;
  base::rt::Clock* clock_;
  std::shared_ptr<State> state_;
};

// Lists what was added, in order; opens the endpoint of a listed path. Thread-safe.
class FakeHidHost final : public HidHost {
 public:
  [[nodiscard]] base::Result<std::unique_ptr<HidContext>> create_context() override;

  // Lists `info`; opening info.path opens `endpoint` (several interfaces may share one).
  void add_device(HidDeviceInfo info, std::shared_ptr<FakeHidEndpoint> endpoint);
  void remove_device(std::string_view path);
  // Context creation (or every open) fails with `error` until cleared with none.
  void fail_contexts(std::optional<std::string> error);
  void fail_opens(std::optional<std::string> error);
  [[nodiscard]] std::size_t contexts_created() const;
  // Of those, the ones created on a worker thread of an async runtime.
  [[nodiscard]] std::size_t contexts_created_on_workers() const;

 private:
  struct Listed {
    HidDeviceInfo info;
    std::shared_ptr<FakeHidEndpoint> endpoint;
  };
  class Context;
  mutable std::mutex mutex_;
  std::vector<Listed> devices_;
  std::optional<std::string> context_error_;
  std::optional<std::string> open_error_;
  std::size_t contexts_created_ = 0;
  std::size_t contexts_created_on_workers_ = 0;
};

// A registry with scripted entries; records every lookup. Thread-safe.
class FakeHidRegistry final : public HidRegistry {
 public:
  [[nodiscard]] std::optional<std::string> physical_device_unique_id(std::uint64_t registry_entry_id) override;
  // The entry `id` holds `unique_id` (none: the entry exists without a string property).
  void set_entry(std::uint64_t id, std::optional<std::string> unique_id);
  [[nodiscard]] std::vector<std::uint64_t> lookups() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> entries_;
  std::vector<std::uint64_t> lookups_;
};

}  // namespace platform::fake
