// One Wayland client connection owned by one thread: the display named by WAYLAND_DISPLAY
// (or a name or path given), the registry's globals by interface and version, a callback
// per interface when its global goes away, the job queue other threads hand work to and
// round trips with a time bound. Protocol and connection errors come out named.
#pragma once

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace platform::wayland::detail {

using namespace std::chrono_literals;

// How long a round trip may take before the compositor counts as hung.
inline constexpr std::chrono::milliseconds kRoundtripBound = 2s;

// A global the compositor announced.
struct Global {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// The connection and its thread. Members marked "thread only" are for jobs (`run`) and
// the callbacks the connection's thread makes; the others are for any thread. The last
// reference must go on another thread (the destructor joins the connection's thread):
// callbacks hold families by plain pointer and families forget them before they go.
class Connection {
 public:
  // Connects to `display` (a socket name under XDG_RUNTIME_DIR or an absolute path; empty:
  // WAYLAND_DISPLAY), reads the globals, binds the first seat, and starts the thread.
  [[nodiscard]] static base::Result<std::shared_ptr<Connection>> open(const std::string& display = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `job` on the connection's thread and waits for it to end (on that thread itself
  // it runs at once). False when the connection is broken and the job did not run.
  bool run(const std::function<void()>& job);
  // Runs `job`, which destroys a family's objects, on the connection's thread; once that
  // thread has ended (a broken connection) on this one, after the thread is gone: the
  // objects are destroyed all the same (no request reaches the compositor any more).
  void release(const std::function<void()>& job);
  // Whether the compositor connection failed, and why ("wayland display wayland-1: ...").
  [[nodiscard]] bool broken() const noexcept { return broken_.load(); }
  [[nodiscard]] std::string error() const;
  [[nodiscard]] const std::string& display_name() const noexcept { return display_name_; }

  // The globals offered now, in the order announced.
  [[nodiscard]] std::vector<Global> globals() const;
  // The first global of `interface` offered now; none when the compositor has none.
  [[nodiscard]] std::optional<Global> global(std::string_view interface) const;
  // `callback` runs on the connection's thread when a global of `interface` is withdrawn
  // (the compositor removed it); the family that bound it turns to its failure there.
  // Returns an id for `forget`.
  int on_global_removed(std::string interface, std::function<void()> callback);
  void forget(int id);

  // Thread only. The display, the registry and the first seat (null when none).
  [[nodiscard]] wl_display* display() const noexcept { return display_; }
  [[nodiscard]] wl_registry* registry() const noexcept { return registry_; }
  [[nodiscard]] wl_seat* seat() const noexcept { return seat_; }
  // Thread only. Binds the first global of `interface` at the lower of its version and
  // `max_version`; null when not offered.
  [[nodiscard]] void* bind(const wl_interface& interface, std::uint32_t max_version);
  // Thread only. Every request sent before has been handled by the compositor and its
  // answers dispatched; false when the bound passed or the connection broke (a broken
  // connection sends nothing).
  bool roundtrip(std::chrono::milliseconds bound = kRoundtripBound);
  // Thread only. Dispatches events until `done` holds (true) or the deadline passes or
  // the connection breaks (false). Jobs do not run meanwhile.
  bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

 private:
  Connection() = default;
  void loop();
  // One pass: flush, wait up to `timeout_ms` for events (or a wake), dispatch them.
  void pump_once(int timeout_ms);
  void check_error();
  void wake();
  void fail_pending();
  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);
  static void on_sync_done(void* data, wl_callback* callback, std::uint32_t);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::string display_name_;
  // Thread only. The round trips' sync callbacks not answered yet, each with the flag its
  // answer sets (none once the wait gave up); those never answered go with the connection.
  std::map<wl_callback*, bool*> syncs_;

  mutable std::mutex globals_mu_;
  std::vector<Global> globals_;
  struct Removal {
    int id;
    std::string interface;
    std::function<void()> callback;
  };
  std::vector<Removal> removals_;
  int next_removal_ = 1;

  int wake_fd_ = -1;
  std::atomic<bool> broken_{false};
  std::atomic<bool> stopping_{false};
  std::string error_;  // set once, before broken_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    const std::function<void()>* work;
    bool done = false;
    bool ran = false;
  };
  std::deque<Job*> jobs_;
  bool thread_done_ = false;
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace platform::wayland::detail
