// The connection's thread, its job queue and event pump, and the keyboard tables.
#include "x11/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/res.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace platform::x11::detail {
namespace {

constexpr xcb_keysym_t kNumLock = 0xff7f;
// A wait for a reply event looks at the clock at least this often. The idle pump waits
// without a bound: a job, a stop (both through the wake descriptor) or an event wakes it.
constexpr int kIdlePollMs = 250;

xcb_timestamp_t event_time(const xcb_generic_event_t& e) {
  switch (e.response_type & 0x7f) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: return reinterpret_cast<const xcb_key_press_event_t&>(e).time;
    case XCB_PROPERTY_NOTIFY: return reinterpret_cast<const xcb_property_notify_event_t&>(e).time;
    case XCB_SELECTION_NOTIFY: return reinterpret_cast<const xcb_selection_notify_event_t&>(e).time;
    default: return XCB_CURRENT_TIME;
  }
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& display) {
  const std::string name = display.empty() ? std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : display;
  if (name.empty()) return base::fail("no X display named (DISPLAY is not set)");
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return base::fail("cannot connect to X server " + name);
  }
  std::unique_ptr<Connection> self(new Connection());
  self->c_ = c;
  self->display_name_ = name;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return base::fail("connect to X server " + name, "no such screen");
  self->root_ = screens.data->root;

  const auto* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) return base::fail("X server " + name + " has no XTEST extension");
  // Detectable auto-repeat: a held key repeats presses only, so a release is a release.
  Reply<xcb_xkb_use_extension_reply_t> xkb(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  if (xkb && xkb->supported) {
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    // A client that speaks XKB gets its map changes as XKB events, not as core ones.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                                XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                                XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    if (const auto* ext = xcb_get_extension_data(c, &xcb_xkb_id); ext && ext->present) {
      self->xkb_event_base_ = ext->first_event;
    }
  }

  self->own_ = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, self->own_, self->root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  // Client messages sent to the root (none expected) and mapping changes arrive regardless
  // of masks; the root's property changes are not needed.
  self->keysyms_ = xcb_key_symbols_alloc(c);
  self->refresh_keyboard();
  self->max_request_bytes_ = xcb_get_maximum_request_length(c) * 4;
  if (!self->sync()) return base::fail("connect to X server " + name, "the connection failed while setting up");
  // The server's client pids are this machine's when it names ours for our own window (a
  // server elsewhere, or in another pid namespace, names other processes or none).
  if (const auto* res = xcb_get_extension_data(c, &xcb_res_id); res && res->present) {
    self->client_pids_ = true;
    self->client_pids_ = self->client_pid(self->own_) == static_cast<std::uint32_t>(::getpid());
  }

  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return base::fail("connect to X server " + name, "eventfd failed");
  return self;
}

std::optional<std::uint32_t> Connection::client_pid(xcb_window_t resource) {
  if (!client_pids_) return std::nullopt;
  const xcb_res_client_id_spec_t wanted{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &wanted), nullptr));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (pid > 0) return pid;
  }
  return std::nullopt;
}

void Connection::start() {
  thread_ = std::thread([this] { loop(); });
  thread_id_ = thread_.get_id();
}

Connection::~Connection() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake();
    thread_.join();
  }
  if (keysyms_) xcb_key_symbols_free(keysyms_);
  if (c_) xcb_disconnect(c_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Connection::run(const std::function<void()>& job) {
  if (!thread_.joinable()) return false;
  if (std::this_thread::get_id() == thread_id_) {
    if (broken_) return false;
    job();
    return true;
  }
  Job entry{&job};
  std::unique_lock lock(mu_);
  if (thread_done_) return false;
  jobs_.push_back(&entry);
  wake();
  cv_.wait(lock, [&] { return entry.done; });
  return entry.ran;
}

void Connection::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Connection::fail_pending() {
  std::lock_guard lock(mu_);
  thread_done_ = true;
  for (Job* j : jobs_) j->done = true;
  jobs_.clear();
  cv_.notify_all();
}

void Connection::loop() {
  while (!stopping_) {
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
    while (Event e{xcb_poll_for_event(c_)}) dispatch(*e);
    if (xcb_connection_has_error(c_)) {
      broken_ = true;
      break;
    }
    // What the handlers asked for goes out before the wait.
    if (xcb_flush(c_) <= 0) {
      broken_ = true;
      break;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
  }
  fail_pending();
}

void Connection::dispatch(const xcb_generic_event_t& event) {
  if (auto t = event_time(event); t != XCB_CURRENT_TIME) last_time_ = t;
  const auto type = event.response_type & 0x7f;
  bool map_changed = false;
  if (type == XCB_MAPPING_NOTIFY) {
    map_changed = reinterpret_cast<const xcb_mapping_notify_event_t&>(event).request != XCB_MAPPING_POINTER;
  } else if (xkb_event_base_ != 0 && type == xkb_event_base_) {
    const std::uint8_t xkb_type = reinterpret_cast<const std::uint8_t*>(&event)[1];
    map_changed = xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY;
  }
  if (map_changed) {
    // The keysym table is read anew from the server.
    xcb_key_symbols_free(keysyms_);
    keysyms_ = xcb_key_symbols_alloc(c_);
    refresh_keyboard();
    for (const auto& changed : keyboard_changed_) changed();
    return;
  }
  for (const auto& handler : handlers_) handler(event);
}

Event Connection::wait_event(const std::function<bool(const xcb_generic_event_t&)>& match,
                             std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (Event e{xcb_poll_for_event(c_)}) {
      if (auto t = event_time(*e); t != XCB_CURRENT_TIME) last_time_ = t;
      if (match(*e)) return e;
      dispatch(*e);
      continue;
    }
    if (xcb_connection_has_error(c_)) {
      broken_ = true;
      return nullptr;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, kIdlePollMs)));
  }
}

bool Connection::sync() {
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (!reply) broken_ = xcb_connection_has_error(c_) != 0;
  return reply != nullptr;
}

xcb_atom_t Connection::atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  if (a != XCB_ATOM_NONE) atoms_.emplace(std::string(name), a);
  return a;
}

std::string Connection::atom_name(xcb_atom_t a) {
  for (const auto& [name, value] : atoms_) {
    if (value == a) return name;
  }
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
  if (!reply) return {};
  std::string name(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  atoms_.emplace(name, a);
  return name;
}

std::vector<xcb_keycode_t> Connection::keycodes_for(xcb_keysym_t keysym) {
  std::vector<xcb_keycode_t> out;
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(keysyms_, keysym);
  if (!codes) return out;
  for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k) out.push_back(*k);
  std::free(codes);
  return out;
}

std::uint16_t Connection::mask_of(xcb_keysym_t keysym) {
  auto it = modifier_masks_.find(keysym);
  return it == modifier_masks_.end() ? 0 : it->second;
}

void Connection::refresh_keyboard() {
  modifier_masks_.clear();
  Reply<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
  if (reply) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int per = reply->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < per; ++i) {
        const xcb_keycode_t code = codes[mod * per + i];
        if (code == 0) continue;
        for (int col = 0; col < 4; ++col) {
          const xcb_keysym_t sym = xcb_key_symbols_get_keysym(keysyms_, code, col);
          if (sym != XCB_NO_SYMBOL && !modifier_masks_.contains(sym)) {
            modifier_masks_[sym] = static_cast<std::uint16_t>(1u << mod);
          }
        }
      }
    }
  }
  num_lock_mask_ = mask_of(kNumLock);
}

}  // namespace platform::x11::detail
