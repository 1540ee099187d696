// Accessibility over the session's accessibility bus (AT-SPI 2). The bus's address comes
// from "org.a11y.Bus" on the session bus (never started for us: a desktop without it
// running has no application on it); the connection to it is the project's D-Bus layer.
// The focused element is the last one whose "focused" state an application reported
// through the registry's "object:state-changed:focused" event (registered on connecting),
// checked to be focused still; with none, a bounded walk of the active window finds it.
// Every question runs against one deadline; a question that ran out marks the bus wedged
// and the questions of the next moments fail at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atspi/roles.h"
#include "dbus/connection.h"
#include "platform/accessibility.h"

namespace platform::atspi {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAccessible = "org.a11y.atspi.Accessible";
constexpr std::string_view kRegistry = "org.a11y.atspi.Registry";
constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";
constexpr std::string_view kFocusEvent = "object:state-changed:focused";
// How much of an element's text the with-value form reads (characters), and of each
// selected range.
constexpr int kValueLimit = 64 * 1024;
// How many selected ranges of one element are read.
constexpr std::int32_t kSelectionLimit = 16;
constexpr std::string_view kText = "org.a11y.atspi.Text";
// How many elements a walk of the active window looks at, and how many children of one.
constexpr std::size_t kWalkLimit = 600;
constexpr std::int32_t kChildrenLimit = 200;
// The accessibility error of a copy that found no focused element.
constexpr std::int32_t kNoValue = -25212;

struct Ref {
  std::string name;  // the application's unique bus name
  std::string path;
  friend bool operator==(const Ref&, const Ref&) = default;
};

int read_state(sd_bus_message* m, std::uint64_t& out) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "u");
  if (r < 0) return r;
  std::uint64_t bits = 0;
  std::uint32_t word = 0;
  for (unsigned i = 0; (r = sd_bus_message_read_basic(m, 'u', &word)) > 0; ++i) {
    if (i < 2) bits |= std::uint64_t{word} << (32 * i);
  }
  if (r < 0) return r;
  out = bits;
  return sd_bus_message_exit_container(m);
}

int read_ref(sd_bus_message* m, Ref& out) {
  const char* name = nullptr;
  const char* path = nullptr;
  const int r = sd_bus_message_read(m, "(so)", &name, &path);
  if (r > 0) out = Ref{name, path};
  return r;
}

int read_refs(sd_bus_message* m, std::vector<Ref>& out, std::size_t limit) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(so)");
  if (r < 0) return r;
  Ref ref;
  while ((r = read_ref(m, ref)) > 0) {
    if (out.size() < limit) out.push_back(ref);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// What one element is, read in one round of calls.
struct Facts {
  std::uint64_t states = 0;
  std::string role_name;
  std::vector<std::string> interfaces;
  [[nodiscard]] bool has_interface(std::string_view name) const {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
  }
};

class BusCore;

class BusElement final : public AccessibilityElement {
 public:
  BusElement(std::shared_ptr<BusCore> core, Ref ref, Facts facts, std::optional<std::int32_t> pid)
      : core_(std::move(core)), ref_(std::move(ref)), facts_(std::move(facts)), pid_(pid),
        mapped_(atspi::map_role(facts_.role_name, facts_.states)) {}

  std::optional<std::int32_t> process_id() override { return pid_; }
  std::optional<std::string> string_attribute(std::string_view name) override;
  std::optional<bool> is_attribute_settable(std::string_view name) override {
    if (name != "AXValue") return false;
    return atspi::value_settable(facts_.role_name, facts_.states, facts_.has_interface("org.a11y.atspi.EditableText"));
  }
  std::optional<std::string> selected_text() override;
  std::optional<std::string> application_name() override;

 private:
  std::shared_ptr<BusCore> core_;
  Ref ref_;
  Facts facts_;
  std::optional<std::int32_t> pid_;
  atspi::MappedRole mapped_;
};

// The connection and what the bus thread learns; shared with the elements handed out.
class BusCore : public std::enable_shared_from_this<BusCore> {
 public:
  explicit BusCore(AccessibilityBusOptions options) : options_(options) {}

  ~BusCore() {
    // The connections stop their threads here (never on a bus thread: elements and the
    // accessibility object are let go by callers).
    std::lock_guard lock(mu_);
    a11y_.reset();
    session_.reset();
  }

  base::Result<FocusedElementCopy> copy_focused_element() {
    auto bus = connected();
    if (!bus) return std::unexpected(bus.error());
    const auto deadline = Clock::now() + options_.bound;
    // The element the last focus event named, while it says it is focused.
    const auto tracked = focused_by_event();
    std::optional<Facts> tracked_facts;
    if (tracked) {
      auto facts = facts_of(**bus, {*tracked}, deadline);
      if (!facts) return std::unexpected(facts.error());
      if (facts->front() && atspi::has(facts->front()->states, atspi::State::focused)) {
        return element(**bus, *tracked, std::move(*facts->front()), deadline);
      }
      tracked_facts = std::move(facts->front());
    }
    auto front = active_window(**bus, deadline);
    if (!front) return std::unexpected(front.error());
    if (!*front) {
      // No window on the bus is active: another client holds the keyboard for a moment
      // (an X11 key grab, as while a shortcut is held, takes the focus from the window
      // in front without activating another), or an application not on the bus is in
      // front. The element focused last is the answer; whether its application is the
      // one in front is the caller's to check.
      if (tracked && tracked_facts && !atspi::has(tracked_facts->states, atspi::State::defunct)) {
        return element(**bus, *tracked, std::move(*tracked_facts), deadline);
      }
      return FocusedElementCopy{true, kNoValue, nullptr};
    }
    auto found = focused_below(**bus, (*front)->window, deadline);
    if (!found) return std::unexpected(found.error());
    if (*found) return element(**bus, (*found)->first, std::move((*found)->second), deadline);
    // Nothing in the active window has the focus: the window itself is the element.
    auto facts = facts_of(**bus, {(*front)->window}, deadline);
    if (!facts) return std::unexpected(facts.error());
    if (!facts->front()) return FocusedElementCopy{true, kNoValue, nullptr};
    return element(**bus, (*front)->window, std::move(*facts->front()), deadline);
  }

  base::Result<std::optional<AccessibleApplication>> frontmost_application() {
    auto bus = connected();
    if (!bus) return std::unexpected(bus.error());
    const auto deadline = Clock::now() + options_.bound;
    auto front = active_window(**bus, deadline);
    if (!front) return std::unexpected(front.error());
    if (!*front) return std::nullopt;
    auto pid = process_of(**bus, (*front)->window.name, deadline);
    if (!pid) return std::unexpected(pid.error());
    if (!*pid) return std::nullopt;
    auto names = ask<std::string>(**bus,
                                  {name_call((*front)->window.name, kRootPath), name_call((*front)->window)},
                                  read_string_variant, deadline);
    if (!names) return std::unexpected(names.error());
    AccessibleApplication app{.process_id = **pid, .name = (*names)[0].value_or("")};
    if ((*names)[1] && !(*names)[1]->empty()) app.window_title = *(*names)[1];
    return app;
  }

  base::Result<std::string> availability() {
    auto bus = connected();
    if (!bus) return std::unexpected(bus.error());
    std::lock_guard lock(mu_);
    return "accessibility bus " + address_;
  }

  // Reads the element's text, at most kValueLimit characters; none without the Text
  // interface or when it did not answer.
  std::optional<std::string> text_of(const Ref& ref) {
    auto bus = connected();
    if (!bus) return std::nullopt;
    const auto deadline = Clock::now() + options_.bound;
    auto text = ask<std::string>(**bus, {text_call(ref, 0, kValueLimit)}, read_string, deadline);
    if (!text) return std::nullopt;
    return text->front();
  }

  // The accessible name of an application's root, by its bus name; none when it did not
  // answer within the bound.
  std::optional<std::string> application_name_of(const std::string& name) {
    auto bus = connected();
    if (!bus) return std::nullopt;
    const auto deadline = Clock::now() + options_.bound;
    auto names = ask<std::string>(**bus, {name_call(name, kRootPath)}, read_string_variant, deadline);
    if (!names) return std::nullopt;
    return names->front();
  }

  // The element's selected ranges read through its Text interface, in their order, joined
  // by line feeds, each at most kValueLimit characters: empty when nothing is selected;
  // none when the element did not answer every question within one bound.
  std::optional<std::string> selection_of(const Ref& ref) {
    auto bus = connected();
    if (!bus) return std::nullopt;
    const auto deadline = Clock::now() + options_.bound;
    auto count = ask<std::int32_t>(**bus, {dbus::MethodCall{ref.name, ref.path, std::string(kText), "GetNSelections"}},
                                   read_int, deadline);
    if (!count || !count->front()) return std::nullopt;
    const std::int32_t n = std::min(*count->front(), kSelectionLimit);
    if (n <= 0) return std::string();
    std::vector<dbus::MethodCall> range_calls;
    for (std::int32_t i = 0; i < n; ++i) {
      range_calls.push_back({ref.name, ref.path, std::string(kText), "GetSelection",
                             [i](sd_bus_message* m) { return sd_bus_message_append(m, "i", i); }});
    }
    auto ranges = ask<std::pair<std::int32_t, std::int32_t>>(**bus, std::move(range_calls), read_range, deadline);
    if (!ranges) return std::nullopt;
    std::vector<dbus::MethodCall> text_calls;
    for (const auto& range : *ranges) {
      if (!range) return std::nullopt;
      const auto [start, end] = *range;
      if (start < 0 || end <= start) continue;  // an empty range selects nothing
      text_calls.push_back(text_call(ref, start, end - start > kValueLimit ? start + kValueLimit : end));
    }
    if (text_calls.empty()) return std::string();
    auto texts = ask<std::string>(**bus, std::move(text_calls), read_string, deadline);
    if (!texts) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < texts->size(); ++i) {
      if (!(*texts)[i]) return std::nullopt;
      if (i > 0) out += '\n';
      out += *(*texts)[i];
    }
    return out;
  }

 private:
  struct Front {
    Ref window;
  };

  std::optional<Ref> focused_by_event() {
    std::lock_guard lock(tracked_->mu);
    return tracked_->focused;
  }

  // The connection to the accessibility bus, made (or made again) where needed; the
  // making has a bound of its own, apart from the question's.
  base::Result<std::shared_ptr<dbus::Connection>> connected() {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    if (a11y_ && !a11y_lost_->load()) {
      std::lock_guard wedge(wedge_mu_);
      if (now < wedged_until_) return base::fail(wedged_reason_);
      return a11y_;
    }
    if (now < retry_at_) return base::fail(absent_reason_);
    retry_at_ = now + options_.retry_after;
    const auto deadline = now + options_.bound;
    if (a11y_) {
      // The bus went away: its connection stops here, off its own thread.
      a11y_.reset();
      address_.clear();
    }
    auto address = bus_address(deadline);
    if (!address) {
      absent_reason_ = "Accessibility is unavailable: " + address.error();
      return base::fail(absent_reason_);
    }
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto opened = dbus::Connection::open_address(*address, "murmex-a11y", [lost] { lost->store(true); });
    if (!opened) {
      absent_reason_ = "Accessibility is unavailable: " + opened.error();
      return base::fail(absent_reason_);
    }
    std::shared_ptr<dbus::Connection> bus = std::move(*opened);
    {
      // What a bus that went away named is gone with it.
      std::lock_guard guard(tracked_->mu);
      tracked_->focused.reset();
    }
    // Focus events: the application that sent it and the element, by its path.
    auto tracked = tracked_;
    bus->add_match("type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'",
                   [tracked](sd_bus_message* m) {
                     const char* detail = nullptr;
                     std::int32_t gained = 0;
                     std::int32_t other = 0;
                     if (sd_bus_message_read(m, "sii", &detail, &gained, &other) < 0) return;
                     const char* sender = sd_bus_message_get_sender(m);
                     const char* path = sd_bus_message_get_path(m);
                     if (sender == nullptr || path == nullptr) return;
                     std::lock_guard guard(tracked->mu);
                     // A loss keeps the element: it is the one focused last.
                     if (gained != 0) tracked->focused = Ref{sender, path};
                   });
    // Applications send the event once the registry lists a listener for it; the answer
    // is not awaited (the walk serves until events come).
    bus->call({std::string(kRegistry), "/org/a11y/atspi/registry", std::string(kRegistry), "RegisterEvent",
               [](sd_bus_message* m) {
                 int r = sd_bus_message_append(m, "s", kFocusEvent.data());
                 if (r >= 0) r = sd_bus_message_append(m, "as", 0);
                 if (r >= 0) r = sd_bus_message_append(m, "s", "");
                 return r;
               }},
              [](const dbus::Reply&) {});
    a11y_ = std::move(bus);
    a11y_lost_ = std::move(lost);
    address_ = *address;
    std::lock_guard wedge(wedge_mu_);
    wedged_until_ = {};
    return a11y_;
  }

  // The accessibility bus's address from the session bus; not started when not running.
  base::Result<std::string> bus_address(Clock::time_point deadline) {
    if (!session_ || session_lost_->load()) {
      session_.reset();
      auto lost = std::make_shared<std::atomic<bool>>(false);
      auto opened = dbus::Connection::open_session("murmex-a11y-s", [lost] { lost->store(true); });
      if (!opened) return base::fail(opened.error());
      session_ = std::move(*opened);
      session_lost_ = std::move(lost);
    }
    dbus::MethodCall call{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", [](sd_bus_message* m) {
                            return sd_bus_message_set_auto_start(m, 0);
                          }};
    std::string error;
    auto address = ask<std::string>(*session_, {std::move(call)}, read_string, deadline, &error);
    if (!address) return base::fail("org.a11y.Bus did not answer within " + std::to_string(options_.bound.count()) + " ms");
    if (!address->front() || address->front()->empty()) {
      return base::fail(error.empty() ? "no accessibility bus answers" : "no accessibility bus answers (" + error + ")");
    }
    return *address->front();
  }

  // A call and what reads its reply (on the bus thread, only when it succeeded).
  struct Pending {
    dbus::MethodCall call;
    std::function<void(sd_bus_message*)> read;
  };

  // Sends the calls together and waits for every reply until the deadline. Fails when
  // the deadline passed first (the bus is then taken as wedged); a call that failed
  // otherwise is left unread, the first such error in `first_error`.
  base::Status ask_all(dbus::Connection& bus, std::vector<Pending> calls, Clock::time_point deadline,
                       std::string* first_error = nullptr) {
    struct Gather {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t left = 0;
      bool timed_out = false;
      std::string error;
    };
    auto gather = std::make_shared<Gather>();
    gather->left = calls.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return wedged();
    for (auto& pending : calls) {
      pending.call.timeout = left;
      bus.call(std::move(pending.call), [gather, read = std::move(pending.read)](const dbus::Reply& reply) {
        if (reply.ok()) read(reply.message);
        std::lock_guard lock(gather->mu);
        if (reply.error_name == SD_BUS_ERROR_NO_REPLY) gather->timed_out = true;
        if (!reply.ok() && gather->error.empty()) gather->error = reply.error_name;
        if (--gather->left == 0) gather->cv.notify_all();
      });
    }
    std::unique_lock lock(gather->mu);
    const bool all = gather->cv.wait_until(lock, deadline + 50ms, [&] { return gather->left == 0; });
    if (!all || gather->timed_out) {
      lock.unlock();
      return wedged();
    }
    if (first_error != nullptr) *first_error = gather->error;
    return {};
  }

  // The same with one reading for all: each reply read into its slot.
  template <class T, class Read>
  base::Result<std::vector<std::optional<T>>> ask(dbus::Connection& bus, std::vector<dbus::MethodCall> calls, Read read,
                                                  Clock::time_point deadline, std::string* first_error = nullptr) {
    auto out = std::make_shared<std::vector<std::optional<T>>>(calls.size());
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      pending.push_back({std::move(calls[i]), [out, i, read](sd_bus_message* m) {
                           T value{};
                           if (read(m, value) >= 0) (*out)[i] = std::move(value);
                         }});
    }
    if (auto done = ask_all(bus, std::move(pending), deadline, first_error); !done) {
      return std::unexpected(done.error());
    }
    return std::move(*out);
  }

  std::unexpected<std::string> wedged() {
    std::lock_guard lock(wedge_mu_);
    wedged_reason_ = "Accessibility is unavailable: the accessibility bus did not answer within " +
                     std::to_string(options_.bound.count()) + " ms";
    wedged_until_ = Clock::now() + options_.retry_after;
    return base::fail(wedged_reason_);
  }

  static int read_string(sd_bus_message* m, std::string& out) {
    const char* value = nullptr;
    const int r = sd_bus_message_read_basic(m, 's', &value);
    if (r > 0) out = value;
    return r > 0 ? 0 : -EBADMSG;
  }
  static int read_string_variant(sd_bus_message* m, std::string& out) {
    return dbus::read_variant_string(m, out) ? 0 : -EBADMSG;
  }
  static int read_states(sd_bus_message* m, std::uint64_t& out) { return read_state(m, out); }
  static int read_children(sd_bus_message* m, std::vector<Ref>& out) {
    return read_refs(m, out, static_cast<std::size_t>(kChildrenLimit));
  }
  static int read_uint(sd_bus_message* m, std::uint32_t& out) {
    return sd_bus_message_read_basic(m, 'u', &out) > 0 ? 0 : -EBADMSG;
  }
  static int read_int(sd_bus_message* m, std::int32_t& out) {
    return sd_bus_message_read_basic(m, 'i', &out) > 0 ? 0 : -EBADMSG;
  }
  static int read_range(sd_bus_message* m, std::pair<std::int32_t, std::int32_t>& out) {
    return sd_bus_message_read(m, "ii", &out.first, &out.second) > 0 ? 0 : -EBADMSG;
  }
  static dbus::MethodCall text_call(const Ref& ref, std::int32_t start, std::int32_t end) {
    return {ref.name, ref.path, std::string(kText), "GetText",
            [start, end](sd_bus_message* m) { return sd_bus_message_append(m, "ii", start, end); }};
  }

  static dbus::MethodCall accessible_call(const Ref& ref, std::string member) {
    return {ref.name, ref.path, std::string(kAccessible), std::move(member)};
  }
  static dbus::MethodCall name_call(std::string name, std::string_view path) { return name_call(Ref{std::move(name), std::string(path)}); }
  static dbus::MethodCall name_call(const Ref& ref) {
    return {ref.name, ref.path, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
              return sd_bus_message_append(m, "ss", kAccessible.data(), "Name");
            }};
  }

  // The states, role names and interfaces of the elements, asked in one round.
  base::Result<std::vector<std::optional<Facts>>> facts_of(dbus::Connection& bus, const std::vector<Ref>& refs,
                                                           Clock::time_point deadline) {
    struct Read {
      std::optional<std::uint64_t> states;
      std::optional<std::string> role_name;
      std::vector<std::string> interfaces;
    };
    auto read = std::make_shared<std::vector<Read>>(refs.size());
    std::vector<Pending> calls;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      calls.push_back({accessible_call(refs[i], "GetState"), [read, i](sd_bus_message* m) {
                         std::uint64_t bits = 0;
                         if (read_state(m, bits) >= 0) (*read)[i].states = bits;
                       }});
      calls.push_back({accessible_call(refs[i], "GetRoleName"), [read, i](sd_bus_message* m) {
                         std::string name;
                         if (read_string(m, name) >= 0) (*read)[i].role_name = std::move(name);
                       }});
      calls.push_back({accessible_call(refs[i], "GetInterfaces"), [read, i](sd_bus_message* m) {
                         (void)dbus::read_strings(m, (*read)[i].interfaces);
                       }});
    }
    if (auto done = ask_all(bus, std::move(calls), deadline); !done) return std::unexpected(done.error());
    std::vector<std::optional<Facts>> out(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto& r = (*read)[i];
      if (!r.states || !r.role_name) continue;
      out[i] = Facts{*r.states, std::move(*r.role_name), std::move(r.interfaces)};
    }
    return out;
  }

  // The process of an application's bus name (the bus daemon knows its peer), kept.
  base::Result<std::optional<std::int32_t>> process_of(dbus::Connection& bus, const std::string& name,
                                                       Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      if (auto known = pids_.find(name); known != pids_.end()) return known->second;
    }
    dbus::MethodCall call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID",
                          [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); }};
    auto pid = ask<std::uint32_t>(bus, {std::move(call)}, read_uint, deadline);
    if (!pid) return std::unexpected(pid.error());
    if (!pid->front() || *pid->front() == 0) return std::nullopt;
    const auto value = static_cast<std::int32_t>(*pid->front());
    std::lock_guard lock(mu_);
    if (pids_.size() > 256) pids_.clear();
    pids_[name] = value;
    return value;
  }

  base::Result<FocusedElementCopy> element(dbus::Connection& bus, const Ref& ref, Facts facts,
                                           Clock::time_point deadline) {
    auto pid = process_of(bus, ref.name, deadline);
    if (!pid) return std::unexpected(pid.error());
    return FocusedElementCopy{true, 0, std::make_shared<BusElement>(shared_from_this(), ref, std::move(facts), *pid)};
  }

  // The first top-level window of an application on the bus that has the ACTIVE state.
  base::Result<std::optional<Front>> active_window(dbus::Connection& bus, Clock::time_point deadline) {
    auto apps = ask<std::vector<Ref>>(bus, {accessible_call(Ref{std::string(kRegistry), std::string(kRootPath)}, "GetChildren")},
                                      read_children, deadline);
    if (!apps) return std::unexpected(apps.error());
    if (!apps->front()) return std::nullopt;
    std::vector<dbus::MethodCall> window_calls;
    for (const auto& app : *apps->front()) window_calls.push_back(accessible_call(app, "GetChildren"));
    auto windows = ask<std::vector<Ref>>(bus, std::move(window_calls), read_children, deadline);
    if (!windows) return std::unexpected(windows.error());
    std::vector<Ref> all;
    for (auto& list : *windows) {
      if (list) all.insert(all.end(), list->begin(), list->end());
    }
    std::vector<dbus::MethodCall> state_calls;
    for (const auto& window : all) state_calls.push_back(accessible_call(window, "GetState"));
    auto states = ask<std::uint64_t>(bus, std::move(state_calls), read_states, deadline);
    if (!states) return std::unexpected(states.error());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if ((*states)[i] && atspi::has(*(*states)[i], atspi::State::active)) return Front{all[i]};
    }
    return std::nullopt;
  }

  // The focused element below `window`, a level at a time, at most kWalkLimit elements;
  // the children of an element that manages its descendants (a long list or table) are
  // not walked.
  base::Result<std::optional<std::pair<Ref, Facts>>> focused_below(dbus::Connection& bus, const Ref& window,
                                                                   Clock::time_point deadline) {
    std::vector<Ref> level{window};
    std::size_t seen = 0;
    while (!level.empty() && seen < kWalkLimit) {
      std::vector<dbus::MethodCall> calls;
      for (const auto& ref : level) calls.push_back(accessible_call(ref, "GetChildren"));
      auto children = ask<std::vector<Ref>>(bus, std::move(calls), read_children, deadline);
      if (!children) return std::unexpected(children.error());
      std::vector<Ref> next;
      for (auto& list : *children) {
        if (!list) continue;
        for (auto& ref : *list) {
          if (seen + next.size() >= kWalkLimit) break;
          next.push_back(std::move(ref));
        }
      }
      seen += next.size();
      if (next.empty()) break;
      std::vector<dbus::MethodCall> state_calls;
      for (const auto& ref : next) state_calls.push_back(accessible_call(ref, "GetState"));
      auto states = ask<std::uint64_t>(bus, std::move(state_calls), read_states, deadline);
      if (!states) return std::unexpected(states.error());
      std::vector<Ref> deeper;
      for (std::size_t i = 0; i < next.size(); ++i) {
        if (!(*states)[i]) continue;
        const auto bits = *(*states)[i];
        if (atspi::has(bits, atspi::State::focused)) {
          auto facts = facts_of(bus, {next[i]}, deadline);
          if (!facts) return std::unexpected(facts.error());
          if (facts->front()) return std::pair{next[i], std::move(*facts->front())};
        }
        if (!atspi::has(bits, atspi::State::manages_descendants)) deeper.push_back(std::move(next[i]));
      }
      level = std::move(deeper);
    }
    return std::nullopt;
  }

  struct Tracked {
    std::mutex mu;
    std::optional<Ref> focused;
  };

  const AccessibilityBusOptions options_;
  std::mutex mu_;
  std::shared_ptr<dbus::Connection> session_;
  std::shared_ptr<std::atomic<bool>> session_lost_;
  std::shared_ptr<dbus::Connection> a11y_;
  std::shared_ptr<std::atomic<bool>> a11y_lost_;
  std::string address_;
  Clock::time_point retry_at_{};
  std::string absent_reason_;
  std::mutex wedge_mu_;  // after mu_ where both are held
  Clock::time_point wedged_until_{};
  std::string wedged_reason_;
  std::map<std::string, std::int32_t> pids_;
  std::shared_ptr<Tracked> tracked_ = std::make_shared<Tracked>();
};

std::optional<std::string> BusElement::string_attribute(std::string_view name) {
  if (name == "AXRole") return mapped_.role;
  if (name == "AXSubrole") return mapped_.subrole;
  if (name == "AXValue") {
    // A secure text field's value is never read.
    if (atspi::is_secure(facts_.role_name) || !facts_.has_interface("org.a11y.atspi.Text")) return std::nullopt;
    return core_->text_of(ref_);
  }
  return std::nullopt;
}

std::optional<std::string> BusElement::selected_text() {
  if (!facts_.has_interface(kText)) return std::nullopt;
  // A secure text field tells nothing of what it holds: nothing of it is selected text.
  if (atspi::is_secure(facts_.role_name)) return std::string();
  return core_->selection_of(ref_);
}

std::optional<std::string> BusElement::application_name() { return core_->application_name_of(ref_.name); }

class BusAccessibility final : public Accessibility {
 public:
  explicit BusAccessibility(AccessibilityBusOptions options) : core_(std::make_shared<BusCore>(options)) {}
  base::Result<FocusedElementCopy> copy_focused_element() override { return core_->copy_focused_element(); }
  base::Result<std::optional<AccessibleApplication>> frontmost_application() override {
    return core_->frontmost_application();
  }
  base::Result<std::string> availability() override { return core_->availability(); }

 private:
  std::shared_ptr<BusCore> core_;
};

}  // namespace
}  // namespace platform::atspi

namespace platform {

std::shared_ptr<Accessibility> open_accessibility_bus(AccessibilityBusOptions options) {
  return std::make_shared<atspi::BusAccessibility>(options);
}

}  // namespace platform
