// The data-control clipboard. Both protocols have the same shape (a manager making
// sources and one device per seat; the device announces offers and the current
// selection), so one implementation serves both through a table of their calls.
//
// Reads ask the current offer for each of its types over a pipe, all at once on the
// connection's thread, then read the pipes on the caller's thread until every writer
// closes, within the time and byte bounds. Owning the selection: a source offering the
// content's types, whose send requests a writer thread answers, until another client
// takes the selection (the source is cancelled).
#include "wayland/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ext-data-control-v1-client.h"
#include "wayland/connection.h"
#include "wayland/families.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace platform::wayland::detail {
namespace {

using ClipboardClock = std::chrono::steady_clock;

// The text types, best first: a read keeps one as the plain-text item, an owned text is
// offered under all of them (X clients through XWayland ask for the X names).
constexpr std::array<std::string_view, 5> kTextMimes{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                                     "TEXT"};
// Types that are requests about the selection rather than content.
constexpr std::array<std::string_view, 8> kMetaMimes{"TARGETS",         "MULTIPLE",        "TIMESTAMP",
                                                     "SAVE_TARGETS",    "DELETE",          "INSERT_SELECTION",
                                                     "INSERT_PROPERTY", "COMPOUND_TEXT"};

bool is_text_mime(std::string_view type) {
  return std::find(kTextMimes.begin(), kTextMimes.end(), type) != kTextMimes.end() ||
         type == "text/plain;charset=UTF-8";
}
bool is_meta_mime(std::string_view type) {
  return std::find(kMetaMimes.begin(), kMetaMimes.end(), type) != kMetaMimes.end();
}

// The calls of one of the two protocols.
struct ExtProtocol {
  using Manager = ext_data_control_manager_v1;
  using Device = ext_data_control_device_v1;
  using Source = ext_data_control_source_v1;
  using Offer = ext_data_control_offer_v1;
  using DeviceListener = ext_data_control_device_v1_listener;
  using SourceListener = ext_data_control_source_v1_listener;
  using OfferListener = ext_data_control_offer_v1_listener;
  static constexpr std::string_view kName = "ext_data_control_manager_v1";
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kPrimarySince = 1;
  static const wl_interface& interface() { return ext_data_control_manager_v1_interface; }
  static Source* create_source(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
  static Device* get_device(Manager* m, wl_seat* seat) { return ext_data_control_manager_v1_get_data_device(m, seat); }
  static void destroy(Manager* m) { ext_data_control_manager_v1_destroy(m); }
  static void set_selection(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
  static void set_primary(Device* d, Source* s) { ext_data_control_device_v1_set_primary_selection(d, s); }
  static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
  static void offer(Source* s, const char* type) { ext_data_control_source_v1_offer(s, type); }
  static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
  static void receive(Offer* o, const char* type, int fd) { ext_data_control_offer_v1_receive(o, type, fd); }
  static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
  static int listen(Device* d, const DeviceListener* l, void* data) { return ext_data_control_device_v1_add_listener(d, l, data); }
  static int listen(Source* s, const SourceListener* l, void* data) { return ext_data_control_source_v1_add_listener(s, l, data); }
  static int listen(Offer* o, const OfferListener* l, void* data) { return ext_data_control_offer_v1_add_listener(o, l, data); }
};

struct WlrProtocol {
  using Manager = zwlr_data_control_manager_v1;
  using Device = zwlr_data_control_device_v1;
  using Source = zwlr_data_control_source_v1;
  using Offer = zwlr_data_control_offer_v1;
  using DeviceListener = zwlr_data_control_device_v1_listener;
  using SourceListener = zwlr_data_control_source_v1_listener;
  using OfferListener = zwlr_data_control_offer_v1_listener;
  static constexpr std::string_view kName = "zwlr_data_control_manager_v1";
  static constexpr std::uint32_t kVersion = 2;
  static constexpr std::uint32_t kPrimarySince = 2;
  static const wl_interface& interface() { return zwlr_data_control_manager_v1_interface; }
  static Source* create_source(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
  static Device* get_device(Manager* m, wl_seat* seat) { return zwlr_data_control_manager_v1_get_data_device(m, seat); }
  static void destroy(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
  static void set_selection(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
  static void set_primary(Device* d, Source* s) { zwlr_data_control_device_v1_set_primary_selection(d, s); }
  static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
  static void offer(Source* s, const char* type) { zwlr_data_control_source_v1_offer(s, type); }
  static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
  static void receive(Offer* o, const char* type, int fd) { zwlr_data_control_offer_v1_receive(o, type, fd); }
  static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
  static int listen(Device* d, const DeviceListener* l, void* data) { return zwlr_data_control_device_v1_add_listener(d, l, data); }
  static int listen(Source* s, const SourceListener* l, void* data) { return zwlr_data_control_source_v1_add_listener(s, l, data); }
  static int listen(Offer* o, const OfferListener* l, void* data) { return zwlr_data_control_offer_v1_add_listener(o, l, data); }
};

// Writes what owned sources are asked for, off the connection's thread (a reader that
// never reads cannot stall the compositor's events). Each transfer gets 10 s.
class SelectionWriter {
 public:
  SelectionWriter() : thread_([this] { loop(); }) {}
  ~SelectionWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& t : active_) ::close(t.fd);
    for (auto& t : queued_) ::close(t.fd);
  }
  SelectionWriter(const SelectionWriter&) = delete;
  SelectionWriter& operator=(const SelectionWriter&) = delete;

  void push(int fd, std::shared_ptr<const std::string> data) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
      std::lock_guard lock(mu_);
      queued_.push_back({fd, std::move(data), 0, ClipboardClock::now() + std::chrono::seconds(10)});
    }
    cv_.notify_all();
  }

 private:
  struct Transfer {
    int fd;
    std::shared_ptr<const std::string> data;
    std::size_t sent;
    ClipboardClock::time_point deadline;
  };

  void loop() {
    // A reader that closes early makes a write raise SIGPIPE: kept pending on this
    // thread instead (blocked), never delivered to the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (active_.empty()) cv_.wait(lock, [&] { return stop_ || !queued_.empty(); });
        if (stop_) return;
        while (!queued_.empty()) {
          active_.push_back(std::move(queued_.front()));
          queued_.pop_front();
        }
      }
      std::vector<pollfd> fds;
      for (const auto& t : active_) fds.push_back({t.fd, POLLOUT, 0});
      (void)::poll(fds.data(), fds.size(), 100);
      const auto now = ClipboardClock::now();
      std::erase_if(active_, [&](Transfer& t) {
        bool done = now >= t.deadline;
        while (!done && t.sent < t.data->size()) {
          const auto n = ::write(t.fd, t.data->data() + t.sent, t.data->size() - t.sent);
          if (n > 0) {
            t.sent += static_cast<std::size_t>(n);
          } else {
            done = !(n < 0 && (errno == EAGAIN || errno == EINTR));
            break;
          }
        }
        done = done || t.sent == t.data->size();
        if (done) ::close(t.fd);
        return done;
      });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Transfer> queued_;
  std::vector<Transfer> active_;  // the writer thread's
  bool stop_ = false;
  std::thread thread_;
};

// One selection (the clipboard or the primary selection) as the device reports it, and
// our content while we own it.
template <class P>
struct SelectionState {
  typename P::Offer* offer = nullptr;
  std::vector<std::string> types;
  typename P::Source* source = nullptr;  // ours, while not cancelled
  std::optional<ClipboardContent> owned;
  bool requested = false;  // a client asked for the content of our last ownership
  bool keys_sent = false;  // the paste keys went out since
  bool requested_after_keys = false;
};

enum class SelectionKind { Clipboard, Primary };

// The state on the connection's thread; every member is touched only in jobs and
// listeners there.
template <class P>
class ClipboardCore {
 public:
  ClipboardCore(std::shared_ptr<Connection> connection, ClipboardBounds bounds)
      : connection_(std::move(connection)), bounds_(bounds) {}
  ~ClipboardCore() {
    connection_->forget(removal_);
    connection_->release([&] { release(); });
  }
  ClipboardCore(const ClipboardCore&) = delete;
  ClipboardCore& operator=(const ClipboardCore&) = delete;

  // On the connection's thread: binds the manager and takes the seat's device.
  base::Status start() {
    if (!connection_->seat()) return base::fail(kClipboardFamily, "the compositor offers no seat");
    manager_ = static_cast<typename P::Manager*>(connection_->bind(P::interface(), P::kVersion));
    if (!manager_) return base::fail(kClipboardFamily, "cannot bind " + std::string(P::kName));
    version_ = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(manager_));
    device_ = P::get_device(manager_, connection_->seat());
    P::listen(device_, &kDeviceListener, this);
    // The device announces the current selection at once.
    if (!connection_->roundtrip()) return base::fail(kClipboardFamily, "the compositor did not answer");
    return {};
  }
  void watch_removal(int id) { removal_ = id; }

  // Turns every later call into `reason` (a withdrawn global, an ended device).
  void fail(std::string reason) {
    if (!failure_) failure_ = std::move(reason);
  }

  [[nodiscard]] bool has_primary() const { return version_ >= P::kPrimarySince; }

  // With `text_only`, only the best text type is asked for.
  base::Result<ClipboardContent> read(SelectionKind which, bool text_only = false) {
    const std::string label = which == SelectionKind::Clipboard ? "read clipboard" : "read primary selection";
    base::Result<ClipboardContent> owned = base::fail(label, connection_->error());
    std::vector<std::pair<std::string, int>> pipes;
    std::optional<std::string> error;
    const bool ran = connection_->run([&] {
      // Events the compositor sent before this read (another client's new selection)
      // are handled first, so an ownership another client took over is not answered
      // from our copy.
      if (!connection_->roundtrip()) {
        error = label + ": " + (connection_->broken() ? connection_->error() : "the compositor did not answer");
        return;
      }
      if (failure_) {
        error = label + ": " + *failure_;
        return;
      }
      auto& selection = of(which);
      if (selection.owned) {
        owned = *selection.owned;
        return;
      }
      // Empty unless the offer has a type worth reading (meta types only: nothing).
      owned = ClipboardContent{};
      if (!selection.offer) return;
      for (const auto& type : wanted_types(selection.types, text_only)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          error = label + ": cannot make a pipe";
          break;
        }
        P::receive(selection.offer, type.c_str(), ends[1]);
        ::close(ends[1]);  // the request carries its own copy
        pipes.emplace_back(type, ends[0]);
      }
      (void)wl_display_flush(connection_->display());
    });
    if (!ran || error || pipes.empty()) {
      for (auto& [type, fd] : pipes) ::close(fd);
      if (error) return base::fail(*error);
      return owned;
    }
    return read_pipes(label, std::move(pipes));
  }

  // Whether a client asked for the content of our last ownership; the requests the
  // compositor sent so far are handled first. None once the connection or family failed.
  std::optional<bool> content_requested(SelectionKind which) {
    std::optional<bool> result;
    (void)connection_->run([&] {
      if (!connection_->roundtrip() || failure_) return;
      const auto& selection = of(which);
      result = selection.keys_sent ? selection.requested_after_keys : selection.requested;
    });
    return result;
  }

  // The requests the compositor sent so far are handled first: they came before the keys.
  void paste_keys_going_out() {
    (void)connection_->run([&] {
      if (!connection_->roundtrip() || failure_) return;
      for (auto* selection : {&clipboard_, &primary_}) {
        if (selection->source) selection->keys_sent = true;
      }
    });
  }

  base::Status own(SelectionKind which, const ClipboardContent& content, std::string_view step) {
    base::Status result = base::fail(step, connection_->error());
    (void)connection_->run([&] {
      if (failure_) {
        result = base::fail(step, *failure_);
        return;
      }
      auto& selection = of(which);
      typename P::Source* source = nullptr;
      if (!content.items.empty()) {
        source = P::create_source(manager_);
        P::listen(source, &kSourceListener, this);
        for (const auto& item : content.items) {
          if (item.type == kClipboardTextType) {
            for (auto type : kTextMimes) P::offer(source, std::string(type).c_str());
          } else {
            P::offer(source, item.type.c_str());
          }
        }
      }
      if (which == SelectionKind::Clipboard) {
        P::set_selection(device_, source);
      } else {
        P::set_primary(device_, source);
      }
      drop_source(selection);
      selection.source = source;
      selection.requested = false;
      selection.keys_sent = false;
      selection.requested_after_keys = false;
      if (source) selection.owned = content;
      if (!connection_->roundtrip()) {
        result = base::fail(step, connection_->broken() ? connection_->error() : "the compositor did not answer");
        return;
      }
      if (failure_) {
        result = base::fail(step, *failure_);
      } else if (source && selection.source != source) {
        result = base::fail(step, "the compositor did not give us the selection");
      } else {
        result = {};
      }
    });
    return result;
  }

 private:
  SelectionState<P>& of(SelectionKind which) { return which == SelectionKind::Clipboard ? clipboard_ : primary_; }

  // The best text type and (unless `text_only`) every other content type the offer has.
  static std::vector<std::string> wanted_types(const std::vector<std::string>& offered, bool text_only) {
    std::vector<std::string> out;
    for (auto text : kTextMimes) {
      if (std::find(offered.begin(), offered.end(), text) != offered.end()) {
        out.emplace_back(text);
        break;
      }
    }
    if (text_only) return out;
    for (const auto& type : offered) {
      if (!is_text_mime(type) && !is_meta_mime(type) && std::find(out.begin(), out.end(), type) == out.end()) {
        out.push_back(type);
      }
    }
    return out;
  }

  // Reads every pipe to its end, together (a writer may serve the types in any order).
  base::Result<ClipboardContent> read_pipes(const std::string& label, std::vector<std::pair<std::string, int>> pipes) {
    const auto deadline = ClipboardClock::now() + bounds_.read_bound;
    std::vector<std::string> data(pipes.size());
    std::vector<bool> open(pipes.size(), true);
    std::size_t used = 0;
    std::optional<std::string> error;
    for (std::size_t left = pipes.size(); left > 0 && !error;) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (!open[i]) continue;
        fds.push_back({pipes[i].second, POLLIN, 0});
        index.push_back(i);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClipboardClock::now()).count();
      if (wait <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(wait)) == 0) {
        error = label + ": the owner did not answer within " + std::to_string(bounds_.read_bound.count()) + " ms";
        break;
      }
      for (std::size_t k = 0; k < fds.size() && !error; ++k) {
        if (fds[k].revents == 0) continue;
        const auto i = index[k];
        char buffer[65536];
        const auto n = ::read(pipes[i].second, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open[i] = false;
          --left;
          continue;
        }
        used += static_cast<std::size_t>(n);
        if (used > bounds_.byte_bound) {
          error = label + ": the content is larger than " + std::to_string(bounds_.byte_bound) + " bytes";
          break;
        }
        data[i].append(buffer, static_cast<std::size_t>(n));
      }
    }
    for (auto& [type, fd] : pipes) ::close(fd);
    if (error) return base::fail(*error);
    ClipboardContent content;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      const bool text = is_text_mime(pipes[i].first);
      content.items.push_back({text ? std::string(kClipboardTextType) : pipes[i].first, std::move(data[i])});
    }
    return content;
  }

  void drop_source(SelectionState<P>& selection) {
    if (selection.source) P::destroy(selection.source);
    selection.source = nullptr;
    selection.owned.reset();
  }

  void release() {
    for (auto* selection : {&clipboard_, &primary_}) {
      drop_source(*selection);
      if (selection->offer) P::destroy(selection->offer);
      selection->offer = nullptr;
    }
    for (auto& [offer, types] : pending_) P::destroy(offer);
    pending_.clear();
    if (device_) P::destroy(device_);
    if (manager_) P::destroy(manager_);
    device_ = nullptr;
    manager_ = nullptr;
  }

  // The device's events.
  void on_data_offer(typename P::Offer* offer) {
    pending_[offer];
    P::listen(offer, &kOfferListener, this);
  }
  void on_selection(SelectionKind which, typename P::Offer* offer) {
    auto& selection = of(which);
    if (selection.offer && selection.offer != offer) P::destroy(selection.offer);
    selection.offer = offer;
    selection.types.clear();
    if (auto found = pending_.find(offer); found != pending_.end()) {
      selection.types = std::move(found->second);
      pending_.erase(found);
    }
  }
  void on_finished() {
    fail("the compositor ended the data device");
    for (auto* selection : {&clipboard_, &primary_}) {
      drop_source(*selection);
      if (selection->offer) P::destroy(selection->offer);
      selection->offer = nullptr;
    }
    P::destroy(device_);
    device_ = nullptr;
  }
  void on_cancelled(typename P::Source* source) {
    for (auto* selection : {&clipboard_, &primary_}) {
      if (selection->source == source) {
        drop_source(*selection);
        return;
      }
    }
    P::destroy(source);
  }
  void on_send(typename P::Source* source, const char* type, int fd) {
    for (auto* selection : {&clipboard_, &primary_}) {
      if (selection->source != source || !selection->owned) continue;
      for (const auto& item : selection->owned->items) {
        const bool match = item.type == kClipboardTextType ? is_text_mime(type) : item.type == type;
        if (!match) continue;
        selection->requested = true;
        if (selection->keys_sent) selection->requested_after_keys = true;
        return writer_.push(fd, std::make_shared<const std::string>(item.data));
      }
    }
    ::close(fd);
  }

  static ClipboardCore* self(void* data) { return static_cast<ClipboardCore*>(data); }
  static constexpr typename P::DeviceListener kDeviceListener{
      [](void* d, typename P::Device*, typename P::Offer* offer) { self(d)->on_data_offer(offer); },
      [](void* d, typename P::Device*, typename P::Offer* offer) { self(d)->on_selection(SelectionKind::Clipboard, offer); },
      [](void* d, typename P::Device*) { self(d)->on_finished(); },
      [](void* d, typename P::Device*, typename P::Offer* offer) { self(d)->on_selection(SelectionKind::Primary, offer); },
  };
  static constexpr typename P::SourceListener kSourceListener{
      [](void* d, typename P::Source* source, const char* type, int fd) { self(d)->on_send(source, type, fd); },
      [](void* d, typename P::Source* source) { self(d)->on_cancelled(source); },
  };
  static constexpr typename P::OfferListener kOfferListener{
      [](void* d, typename P::Offer* offer, const char* type) {
        auto found = self(d)->pending_.find(offer);
        if (found != self(d)->pending_.end()) found->second.emplace_back(type);
      },
  };

  std::shared_ptr<Connection> connection_;
  ClipboardBounds bounds_;
  std::uint32_t version_ = 0;
  int removal_ = 0;
  typename P::Manager* manager_ = nullptr;
  typename P::Device* device_ = nullptr;
  std::map<typename P::Offer*, std::vector<std::string>> pending_;  // offers not yet a selection
  SelectionState<P> clipboard_;
  SelectionState<P> primary_;
  std::optional<std::string> failure_;
  SelectionWriter writer_;
};

template <class P>
class WaylandClipboard final : public Clipboard {
 public:
  WaylandClipboard(std::shared_ptr<ClipboardCore<P>> core, SelectionKind which) : core_(std::move(core)), which_(which) {}

  base::Result<ClipboardContent> read() override { return core_->read(which_); }
  base::Result<std::optional<std::string>> read_text() override {
    auto content = core_->read(which_, true);
    if (!content) return std::unexpected(std::move(content.error()));
    return content->text();
  }
  base::Status write_text(std::string_view text) override {
    return core_->own(which_, ClipboardContent::of_text(text), "set clipboard text");
  }
  base::Status restore(const ClipboardContent& content) override {
    return core_->own(which_, content, "restore clipboard");
  }
  std::shared_ptr<Clipboard> primary_selection() override {
    if (which_ == SelectionKind::Primary || !core_->has_primary()) return nullptr;
    return std::make_shared<WaylandClipboard>(core_, SelectionKind::Primary);
  }
  std::optional<bool> content_requested() override { return core_->content_requested(which_); }
  void paste_keys_going_out() override { core_->paste_keys_going_out(); }

 private:
  std::shared_ptr<ClipboardCore<P>> core_;
  SelectionKind which_;
};

template <class P>
base::Result<std::shared_ptr<Clipboard>> open_clipboard_with(const std::shared_ptr<Connection>& connection,
                                                   ClipboardBounds bounds) {
  auto core = std::make_shared<ClipboardCore<P>>(connection, bounds);
  base::Status started = base::fail(kClipboardFamily, connection->error());
  (void)connection->run([&] { started = core->start(); });
  if (!started) return std::unexpected(started.error());
  // The core forgets the callback before it goes.
  core->watch_removal(connection->on_global_removed(std::string(P::kName), [raw = core.get()] {
    raw->fail("the compositor withdrew " + std::string(P::kName));
  }));
  return std::make_shared<WaylandClipboard<P>>(std::move(core), SelectionKind::Clipboard);
}

}  // namespace

base::Result<std::shared_ptr<Clipboard>> open_clipboard(std::shared_ptr<Connection> connection, ClipboardBounds bounds) {
  if (connection->global(ExtProtocol::kName)) return open_clipboard_with<ExtProtocol>(connection, bounds);
  if (connection->global(WlrProtocol::kName)) return open_clipboard_with<WlrProtocol>(connection, bounds);
  return base::fail(std::string(kClipboardFamily) + ": the compositor offers neither " + std::string(ExtProtocol::kName) +
                    " (ext-data-control-v1) nor " + std::string(WlrProtocol::kName) + " (wlr-data-control-unstable-v1)");
}

base::Status open_clipboard_family(const std::shared_ptr<Connection>& connection, const DesktopOptions& options,
                                   Desktop& desktop) {
  auto clipboard = open_clipboard(connection, {options.clipboard_read_bound, options.clipboard_byte_bound});
  if (!clipboard) return std::unexpected(clipboard.error());
  desktop.clipboard = std::move(*clipboard);
  return {};
}

}  // namespace platform::wayland::detail
