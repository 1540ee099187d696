// The Wayland connection's thread, its job queue, the registry and bounded round trips.
#include "wayland/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::wayland::detail {
namespace {

// A wait for a reply looks at its deadline at least this often.
constexpr int kIdlePollMs = 250;
// wl_seat version 5 has everything the families need (name, capabilities, release).
constexpr std::uint32_t kSeatVersion = 5;

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::open(const std::string& display) {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  const std::string name = !display.empty() ? display : (env ? env : "");
  if (name.empty()) return base::fail("no Wayland display named (WAYLAND_DISPLAY is not set)");
  wl_display* d = wl_display_connect(name.c_str());
  if (!d) return base::fail("connect to wayland display " + name, std::strerror(errno));
  std::shared_ptr<Connection> self(new Connection());
  self->display_ = d;
  self->display_name_ = name;
  self->thread_id_ = std::this_thread::get_id();
  self->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return base::fail("connect to wayland display " + name, std::strerror(errno));

  static const wl_registry_listener listener = {
      .global = &Connection::on_global,
      .global_remove = &Connection::on_global_remove,
  };
  self->registry_ = wl_display_get_registry(d);
  wl_registry_add_listener(self->registry_, &listener, self.get());
  if (!self->roundtrip()) {
    const std::string why = self->broken() ? self->error() : "the compositor did not answer within 2 s";
    return base::fail("connect to wayland display " + name, why);
  }
  if (self->global("wl_seat")) {
    self->seat_ = static_cast<wl_seat*>(self->bind(wl_seat_interface, kSeatVersion));
  }
  self->thread_ = std::thread([raw = self.get()] { raw->loop(); });
  // No other thread holds the connection yet, so `run` cannot race this.
  self->thread_id_ = self->thread_.get_id();
  return self;
}

Connection::~Connection() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  fail_pending();
  for (const auto& [callback, flag] : syncs_) wl_callback_destroy(callback);
  syncs_.clear();
  if (seat_) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(seat_)) >= WL_SEAT_RELEASE_SINCE_VERSION) {
      wl_seat_release(seat_);
    } else {
      wl_seat_destroy(seat_);
    }
  }
  if (registry_) wl_registry_destroy(registry_);
  if (display_) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string Connection::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

std::vector<Global> Connection::globals() const {
  std::lock_guard lock(globals_mu_);
  return globals_;
}

std::optional<Global> Connection::global(std::string_view interface) const {
  std::lock_guard lock(globals_mu_);
  for (const Global& g : globals_) {
    if (g.interface == interface) return g;
  }
  return std::nullopt;
}

int Connection::on_global_removed(std::string interface, std::function<void()> callback) {
  std::lock_guard lock(globals_mu_);
  const int id = next_removal_++;
  removals_.push_back({id, std::move(interface), std::move(callback)});
  return id;
}

void Connection::forget(int id) {
  std::lock_guard lock(globals_mu_);
  std::erase_if(removals_, [id](const Removal& r) { return r.id == id; });
}

void* Connection::bind(const wl_interface& interface, std::uint32_t max_version) {
  const auto g = global(interface.name);
  if (!g) return nullptr;
  const std::uint32_t version = std::min({g->version, max_version, static_cast<std::uint32_t>(interface.version)});
  return wl_registry_bind(registry_, g->name, &interface, version);
}

void Connection::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  std::lock_guard lock(self->globals_mu_);
  self->globals_.push_back({name, interface, version});
}

void Connection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto* self = static_cast<Connection*>(data);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(self->globals_mu_);
    const auto it = std::find_if(self->globals_.begin(), self->globals_.end(),
                                 [name](const Global& g) { return g.name == name; });
    if (it == self->globals_.end()) return;
    const std::string interface = it->interface;
    self->globals_.erase(it);
    for (const Removal& r : self->removals_) {
      if (r.interface == interface) callbacks.push_back(r.callback);
    }
  }
  // Outside the lock: a family's callback may ask for globals or forget itself.
  for (const auto& callback : callbacks) callback();
}

bool Connection::run(const std::function<void()>& job) {
  if (std::this_thread::get_id() == thread_id_) {
    if (broken_) return false;
    job();
    return true;
  }
  Job entry{&job};
  std::unique_lock lock(mu_);
  if (thread_done_ || broken_) return false;
  jobs_.push_back(&entry);
  lock.unlock();
  wake();
  lock.lock();
  cv_.wait(lock, [&] { return entry.done; });
  return entry.ran;
}

void Connection::release(const std::function<void()>& job) {
  if (std::this_thread::get_id() == thread_id_) {
    job();
    return;
  }
  if (run(job)) return;
  // The connection broke: its thread ends without touching the display again.
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return thread_done_; });
  }
  job();
}

void Connection::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void Connection::fail_pending() {
  std::lock_guard lock(mu_);
  for (Job* job : jobs_) job->done = true;
  jobs_.clear();
  cv_.notify_all();
}

void Connection::check_error() {
  if (broken_) return;
  const int code = wl_display_get_error(display_);
  if (code == 0) return;
  std::string why;
  if (code == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t protocol_code = wl_display_get_protocol_error(display_, &interface, &id);
    why = "protocol error " + std::to_string(protocol_code) + " on " + (interface ? interface->name : "an object") +
          " #" + std::to_string(id);
  } else {
    why = std::string("connection lost (") + std::strerror(code) + ")";
  }
  {
    std::lock_guard lock(mu_);
    error_ = "wayland display " + display_name_ + ": " + why;
  }
  broken_ = true;
}

void Connection::pump_once(int timeout_ms) {
  if (broken_) return;
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) {
      check_error();
      return;
    }
  }
  // A full socket buffer (EAGAIN) is flushed on a later pass, once the socket takes
  // more; other failures break.
  bool unsent = false;
  if (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(display_);
      check_error();
      return;
    }
    unsent = true;
  }
  const short events = unsent ? POLLIN | POLLOUT : POLLIN;
  pollfd fds[2] = {{wl_display_get_fd(display_), events, 0}, {wake_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, timeout_ms);
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(display_) < 0) {
      check_error();
      return;
    }
  } else {
    wl_display_cancel_read(display_);
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  if (wl_display_dispatch_pending(display_) < 0) check_error();
}

bool Connection::pump_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (broken_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump_once(static_cast<int>(std::min<long>(left.count() + 1, kIdlePollMs)));
  }
  return true;
}

void Connection::on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
  auto* self = static_cast<Connection*>(data);
  if (const auto it = self->syncs_.find(callback); it != self->syncs_.end()) {
    if (it->second) *it->second = true;
    self->syncs_.erase(it);
  }
  wl_callback_destroy(callback);
}

bool Connection::roundtrip(std::chrono::milliseconds bound) {
  if (broken_) return false;
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  syncs_.emplace(callback, &done);
  static const wl_callback_listener listener = {.done = &Connection::on_sync_done};
  wl_callback_add_listener(callback, &listener, this);
  if (pump_until([&] { return done; }, std::chrono::steady_clock::now() + bound)) return true;
  // Not answered in time: a late answer must not write to `done` once this frame is gone.
  if (const auto it = syncs_.find(callback); it != syncs_.end()) it->second = nullptr;
  return false;
}

void Connection::loop() {
  while (!stopping_ && !broken_) {
    for (;;) {
      Job* job = nullptr;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) break;
        job = jobs_.front();
        jobs_.pop_front();
      }
      if (!broken_) {
        (*job->work)();
        job->ran = true;
      }
      std::lock_guard lock(mu_);
      job->done = true;
      cv_.notify_all();
    }
    // Idle, the thread sleeps until an event, a job or a stop (both through wake_fd_).
    pump_once(-1);
  }
  std::lock_guard lock(mu_);
  thread_done_ = true;
  for (Job* job : jobs_) job->done = true;
  jobs_.clear();
  cv_.notify_all();
}

}  // namespace platform::wayland::detail
