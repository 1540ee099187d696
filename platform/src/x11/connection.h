// One XCB connection owned by one thread: the job queue other threads hand work to, the
// event pump (with nested waits for the replies a job expects), interned atoms and the
// keyboard tables (keysyms, modifier masks) kept fresh across keyboard map changes.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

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

namespace platform::x11::detail {

// An event as XCB hands it out, freed with free().
struct EventDeleter {
  void operator()(xcb_generic_event_t* e) const noexcept { std::free(e); }
};
using Event = std::unique_ptr<xcb_generic_event_t, EventDeleter>;

template <class T>
struct ReplyDeleter {
  void operator()(T* r) const noexcept { std::free(r); }
};
template <class T>
using Reply = std::unique_ptr<T, ReplyDeleter<T>>;

// The connection and its thread. Public members other than `run` are for the
// connection's thread only (jobs and event handlers).
class Connection {
 public:
  using Handler = std::function<void(const xcb_generic_event_t&)>;

  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> open(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  // Starts the thread; the handlers are set before.
  void start();
  Connection& operator=(const Connection&) = delete;

  // Runs `job` on the connection's thread and waits for it to end (on that thread itself
  // it runs at once). False when the connection is gone and the job did not run.
  bool run(const std::function<void()>& job);
  // Whether the server connection failed; any thread.
  [[nodiscard]] bool broken() const noexcept { return broken_.load(); }
  [[nodiscard]] const std::string& display_name() const noexcept { return display_name_; }

  // Handlers see every event the pump does not hand to a waiting job, in arrival order.
  // Set before `start`.
  void on_event(Handler handler) { handlers_.push_back(std::move(handler)); }
  // Called after a keyboard map change has refreshed the tables; set before `start`.
  void on_keyboard_change(std::function<void()> callback) { keyboard_changed_.push_back(std::move(callback)); }

  xcb_connection_t* xcb() const noexcept { return c_; }
  xcb_window_t root() const noexcept { return root_; }
  // An unmapped window of our own: selection owner and requestor, property scratch.
  xcb_window_t own_window() const noexcept { return own_; }
  xcb_atom_t atom(std::string_view name);
  std::string atom_name(xcb_atom_t atom);
  // Pumps events until `match` accepts one (returned) or the deadline passes (none).
  // Events not accepted go to the handlers as usual.
  Event wait_event(const std::function<bool(const xcb_generic_event_t&)>& match,
                   std::chrono::steady_clock::time_point deadline);
  // A round trip: every request sent before has been processed by the server.
  bool sync();
  // The keycodes that give `keysym` in any column of the map.
  std::vector<xcb_keycode_t> keycodes_for(xcb_keysym_t keysym);
  xcb_keysym_t keysym_at(xcb_keycode_t code, int column) { return xcb_key_symbols_get_keysym(keysyms_, code, column); }
  // The modifier mask bit a modifier keysym sits on (Super_L: usually Mod4); 0 when none.
  std::uint16_t mask_of(xcb_keysym_t keysym);
  std::uint16_t num_lock_mask() const noexcept { return num_lock_mask_; }
  // The server time of the latest event seen (for selection ownership).
  xcb_timestamp_t last_time() const noexcept { return last_time_; }
  std::uint32_t max_request_bytes() const noexcept { return max_request_bytes_; }
  // The pid of the local client that created `resource` (a window), from the X-Resource
  // extension; none for a client over the network, without the extension, or when the
  // server's pids are not this machine's.
  std::optional<std::uint32_t> client_pid(xcb_window_t resource);

 private:
  Connection() = default;
  void loop();
  void dispatch(const xcb_generic_event_t& event);
  void refresh_keyboard();
  void wake();
  void fail_pending();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t own_ = 0;
  std::string display_name_;
  xcb_key_symbols_t* keysyms_ = nullptr;
  std::map<xcb_keysym_t, std::uint16_t> modifier_masks_;
  std::uint16_t num_lock_mask_ = 0;
  std::uint8_t xkb_event_base_ = 0;
  xcb_timestamp_t last_time_ = XCB_CURRENT_TIME;
  std::uint32_t max_request_bytes_ = 0;
  bool client_pids_ = false;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
  std::vector<Handler> handlers_;
  std::vector<std::function<void()>> keyboard_changed_;

  int wake_fd_ = -1;
  std::atomic<bool> broken_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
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

}  // namespace platform::x11::detail
