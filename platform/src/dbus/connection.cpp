// The bus thread: an sd-event loop with the bus attached and an eventfd for posted jobs.
#include "dbus/connection.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace platform::dbus {

struct Connection::State {
  bool session = false;
  std::string address;  // set: that bus rather than the system or session bus
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  int wake_fd = -1;
  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  std::function<void()> on_disconnect;
  bool disconnected = false;
  std::thread thread;
  std::thread::id thread_id;

  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void run_jobs() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu);
        if (jobs.empty() || stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

namespace {

using State = Connection::State;

template <class Handler>
void destroy_handler(void* userdata) {
  delete static_cast<Handler*>(userdata);
}

int on_wake(sd_event_source*, int fd, std::uint32_t, void* userdata) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  auto* state = static_cast<State*>(userdata);
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) {
      // The loop's exit flushes the bus, which waits for a bus still authenticating (one
      // whose peer never answered) as long as a call may take: such a bus closes first.
      if (sd_bus_is_ready(state->bus) <= 0) sd_bus_close(state->bus);
      return sd_event_exit(state->event, 0);
    }
  }
  state->run_jobs();
  return 0;
}

// Runs the job, then lets go of its one-shot source (a floating source holds itself), which
// frees it and the job after this dispatch.
int on_timer(sd_event_source* source, std::uint64_t, void* userdata) {
  (*static_cast<std::function<void()>*>(userdata))();
  sd_event_source_set_floating(source, 0);
  return 0;
}

int on_filter(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<State*>(userdata);
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0 && !state->disconnected) {
    state->disconnected = true;
    if (state->on_disconnect) state->on_disconnect();
  }
  return 0;
}

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& handler = *static_cast<ReplyHandler*>(userdata);
  Reply reply;
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    reply.error_name = e != nullptr && e->name != nullptr ? e->name : "org.freedesktop.DBus.Error.Failed";
    reply.error_message = e != nullptr && e->message != nullptr ? e->message : "";
  } else {
    reply.message = m;
  }
  handler(reply);
  return 0;
}

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  (*static_cast<SignalHandler*>(userdata))(m);
  return 0;
}

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

// Sets up the loop on the bus thread; the first error is the result.
base::Status start(State& s) {
  int r = sd_event_new(&s.event);
  if (r < 0) return base::fail("create the D-Bus event loop", errno_text(r));
  const std::string which = !s.address.empty() ? "the bus at " + s.address
                            : s.session         ? "the session bus"
                                                : "the system bus";
  if (!s.address.empty()) {
    r = sd_bus_new(&s.bus);
    if (r >= 0) r = sd_bus_set_address(s.bus, s.address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(s.bus, 1);
    if (r >= 0) r = sd_bus_start(s.bus);
  } else {
    r = s.session ? sd_bus_open_user(&s.bus) : sd_bus_open_system(&s.bus);
  }
  if (r < 0) return base::fail("connect to " + which, errno_text(r));
  r = sd_bus_attach_event(s.bus, s.event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) return base::fail("attach " + which, errno_text(r));
  r = sd_bus_add_filter(s.bus, nullptr, on_filter, &s);
  if (r < 0) return base::fail("watch " + which, errno_text(r));
  r = sd_event_add_io(s.event, nullptr, s.wake_fd, EPOLLIN, on_wake, &s);
  if (r < 0) return base::fail("watch the D-Bus job queue", errno_text(r));
  return {};
}

void finish(State& s) {
  if (s.bus != nullptr) s.bus = sd_bus_flush_close_unref(s.bus);
  if (s.event != nullptr) s.event = sd_event_unref(s.event);
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::open_system(std::string thread_name,
                                                                  std::function<void()> on_disconnect) {
  return open(Kind::system, {}, std::move(thread_name), std::move(on_disconnect));
}

base::Result<std::unique_ptr<Connection>> Connection::open_session(std::string thread_name,
                                                                   std::function<void()> on_disconnect) {
  return open(Kind::session, {}, std::move(thread_name), std::move(on_disconnect));
}

base::Result<std::unique_ptr<Connection>> Connection::open_address(std::string address, std::string thread_name,
                                                                   std::function<void()> on_disconnect) {
  if (address.empty()) return base::fail("connect to a bus", "no address");
  return open(Kind::address, std::move(address), std::move(thread_name), std::move(on_disconnect));
}

base::Result<std::unique_ptr<Connection>> Connection::open(Kind kind, std::string address, std::string thread_name,
                                                           std::function<void()> on_disconnect) {
  auto state = std::make_shared<State>();
  state->session = kind == Kind::session;
  state->address = std::move(address);
  state->on_disconnect = std::move(on_disconnect);
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return base::fail("create the D-Bus job queue", std::strerror(errno));
  std::promise<base::Status> started;
  auto started_future = started.get_future();
  state->thread = std::thread([s = state.get(), name = std::move(thread_name), started = std::move(started)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    auto status = start(*s);
    const bool ok = status.has_value();
    started.set_value(std::move(status));
    if (ok) {
      s->run_jobs();
      (void)sd_event_loop(s->event);
    }
    finish(*s);
  });
  state->thread_id = state->thread.get_id();
  auto status = started_future.get();
  if (!status) {
    state->thread.join();
    ::close(state->wake_fd);
    return std::unexpected(std::move(status.error()));
  }
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

Connection::~Connection() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->jobs.clear();
  }
  state_->wake();
  state_->thread.join();
  ::close(state_->wake_fd);
}

bool Connection::on_bus_thread() const noexcept { return std::this_thread::get_id() == state_->thread_id; }

sd_bus* Connection::bus() const noexcept { return state_->bus; }

base::Status Connection::run(std::function<base::Status()> job) {
  auto done = std::make_shared<std::promise<base::Status>>();
  auto result = done->get_future();
  // The job holds the only reference: dropped unrun, it breaks the promise.
  post([done = std::move(done), job = std::move(job)] { done->set_value(job()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The job was dropped: the connection is stopping.
    return base::fail("D-Bus job", "the connection is closing");
  }
}

void Connection::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake();
}

void Connection::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  post([s = state_.get(), delay, job = std::move(job)]() mutable {
    using Job = std::function<void()>;
    auto* held = new Job(std::move(job));
    sd_event_source* source = nullptr;
    const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    if (sd_event_add_time_relative(s->event, &source, CLOCK_MONOTONIC, usec, 0, on_timer, held) < 0) {
      delete held;
      return;
    }
    sd_event_source_set_destroy_callback(source, destroy_handler<Job>);
    sd_event_source_set_floating(source, 1);
    sd_event_source_unref(source);
  });
}

void Connection::call(MethodCall call, ReplyHandler handler) {
  post([s = state_.get(), call = std::move(call), handler = std::move(handler)]() mutable {
    const auto fail_now = [&](std::string name, int r) {
      handler(Reply{nullptr, std::move(name), errno_text(r)});
    };
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(s->bus, &m, call.destination.c_str(), call.path.c_str(),
                                           call.interface.c_str(), call.member.c_str());
    if (r >= 0 && call.append) r = call.append(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      return fail_now(r == -ENOTCONN ? SD_BUS_ERROR_DISCONNECTED : SD_BUS_ERROR_INVALID_ARGS, r);
    }
    auto* held = new ReplyHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_async(s->bus, &slot, m, on_reply, held,
                          std::chrono::duration_cast<std::chrono::microseconds>(call.timeout).count());
    sd_bus_message_unref(m);
    if (r < 0) {
      (*held)(Reply{nullptr, SD_BUS_ERROR_DISCONNECTED, errno_text(r)});
      delete held;
      return;
    }
    sd_bus_slot_set_destroy_callback(slot, destroy_handler<ReplyHandler>);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  });
}

void Connection::add_match(std::string rule, SignalHandler handler) {
  post([s = state_.get(), rule = std::move(rule), handler = std::move(handler)]() mutable {
    auto* held = new SignalHandler(std::move(handler));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match_async(s->bus, &slot, rule.c_str(), on_signal, nullptr, held);
    if (r < 0) {
      delete held;
      return;
    }
    sd_bus_slot_set_destroy_callback(slot, destroy_handler<SignalHandler>);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  });
}

// ---- reading ----

namespace {
// Enters a variant of `type`, or skips it and answers 0.
int enter_variant(sd_bus_message* m, const char* type) {
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  if (contents == nullptr || std::strcmp(contents, type) != 0) {
    r = sd_bus_message_skip(m, "v");
    return r < 0 ? r : 0;
  }
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, type);
  return r < 0 ? r : 1;
}
}  // namespace

bool read_variant_bool(sd_bus_message* m, bool& out) {
  if (enter_variant(m, "b") <= 0) return false;
  int value = 0;
  const bool ok = sd_bus_message_read_basic(m, 'b', &value) > 0;
  if (ok) out = value != 0;
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

bool read_variant_string(sd_bus_message* m, std::string& out) {
  const char* type = nullptr;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, nullptr, &contents) < 0) return false;
  type = contents != nullptr && std::strcmp(contents, "o") == 0 ? "o" : "s";
  if (enter_variant(m, type) <= 0) return false;
  const char* value = nullptr;
  const bool ok = sd_bus_message_read_basic(m, type[0], &value) > 0;
  if (ok) out = value;
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

bool read_variant_bytes(sd_bus_message* m, std::vector<std::uint8_t>& out) {
  if (enter_variant(m, "ay") <= 0) return false;
  const void* data = nullptr;
  std::size_t size = 0;
  const bool ok = sd_bus_message_read_array(m, 'y', &data, &size) >= 0;
  if (ok) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.assign(bytes, bytes + size);
  }
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

int read_strings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s");
  if (r < 0) return r;
  out.clear();
  const char* value = nullptr;
  while ((r = sd_bus_message_read_basic(m, 's', &value)) > 0) out.emplace_back(value);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

bool read_variant_strings(sd_bus_message* m, std::vector<std::string>& out) {
  if (enter_variant(m, "as") <= 0) return false;
  const bool ok = read_strings(m, out) >= 0;
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

int read_properties(sd_bus_message* m, const std::function<bool(std::string_view name)>& on_entry) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    if (!on_entry(name)) {
      r = sd_bus_message_skip(m, "v");
      if (r < 0) return r;
    }
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace platform::dbus
