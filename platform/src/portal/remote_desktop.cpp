// The RemoteDesktop portal's keyboard: the session's start (CreateSession, SelectDevices
// with the keyboard and the kept restore token, Start), keys and characters as keysyms,
// and the restore token kept in the caller's file.
#include "platform/portal/remote_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "portal/client.h"
#include "portal/session_clipboard.h"
#include "x11/keys.h"

namespace platform::portal {
namespace detail {
namespace {

constexpr const char* kRemoteInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// The restore token came with version 2 of the interface.
constexpr std::uint32_t kRestoreVersion = 2;
constexpr std::size_t kTokenBound = 4096;

constexpr std::string_view kStep = "keyboard input";
constexpr std::string_view kNotEnabled = "clipboard: the desktop did not enable the clipboard for the remote desktop session";

// Modifiers alone press no key an application acts on.
bool is_modifier(std::uint32_t keysym) {
  return (keysym >= 0xffe1 && keysym <= 0xffee) || (keysym >= 0xfe01 && keysym <= 0xfe13);
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string token(kTokenBound, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  token.resize(static_cast<std::size_t>(in.gcount()));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

// Replaces the file whole (a new file renamed over it), readable by this user only.
base::Status write_token(const std::filesystem::path& file, const std::string& token) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const std::string temp = file.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("write " + temp, std::strerror(errno));
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced || std::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return base::fail("write " + file.string(), std::strerror(errno));
  }
  return {};
}

// One keysym pressed or released.
struct KeyStroke {
  std::uint32_t keysym = 0;
  bool down = true;
};

class RemoteKeyboard {
 public:
  explicit RemoteKeyboard(RemoteDesktopOptions options) : options_(std::move(options)) {}
  ~RemoteKeyboard() {
    std::string session;
    {
      std::lock_guard lock(state_mu_);
      session = session_;
    }
    if (client_ && !session.empty()) client_->close_session(session);
    client_.reset();  // its thread stops before the clipboard goes
  }

  base::Status connect() {
    auto client = Client::open("portal-input", nullptr);
    if (!client) return base::fail(kStep, "connect to the session bus: " + client.error());
    client_ = std::move(*client);
    auto version = client_->interface_version(kRemoteInterface, options_.call_bound);
    if (!version) {
      if (version.error() == "no such interface") {
        return base::fail("keyboard input: the desktop portal offers no RemoteDesktop interface on this desktop");
      }
      return base::fail(kStep, "no desktop portal answers on the session bus: " + version.error());
    }
    version_ = *version;
    if (version_ >= kRestoreVersion && client_->interface_version(kClipboardInterface, options_.call_bound)) {
      clipboard_ = std::make_unique<SessionClipboard>(
          *client_, SessionClipboardBounds{.read_bound = options_.clipboard_read_bound, .call_bound = options_.call_bound});
    }
    std::lock_guard lock(mu_);
    return start();
  }

  // The session's clipboard, or why there is none (after the first start).
  [[nodiscard]] SessionClipboard* clipboard() { return clipboard_enabled_ ? clipboard_.get() : nullptr; }
  [[nodiscard]] std::string clipboard_unavailable() const {
    if (!clipboard_) return std::string(kNoClipboardPortal);
    return clipboard_reason_;
  }

  // Sends the strokes in order; stops at the first that fails and releases what the call
  // still holds. The index of the stroke that failed, with why.
  std::optional<std::pair<std::size_t, std::string>> send(const std::vector<KeyStroke>& strokes) {
    std::lock_guard lock(mu_);
    if (auto started = ensure_started(); !started) return std::pair{std::size_t{0}, started.error()};
    std::vector<std::uint32_t> held;
    bool pressed = false;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      if (!pressed && clipboard_ && strokes[i].down && !is_modifier(strokes[i].keysym)) {
        pressed = true;
        clipboard_->key_press_going_out();
      }
      if (auto sent = notify(strokes[i]); !sent) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) (void)notify({*it, false});
        return std::pair{i, sent.error()};
      }
      if (strokes[i].down) {
        held.push_back(strokes[i].keysym);
      } else {
        std::erase(held, strokes[i].keysym);
      }
    }
    return std::nullopt;
  }

  base::Status ready() {
    std::lock_guard lock(mu_);
    return ensure_started();
  }

 private:
  // Under mu_.
  base::Status ensure_started() {
    {
      std::lock_guard lock(state_mu_);
      if (!session_.empty()) return {};
    }
    // Without a kept consent a new session would show the desktop's dialog in the middle
    // of a paste, which would go to the dialog.
    if (version_ < kRestoreVersion || !read_token(options_.restore_token_file)) {
      return base::fail("keyboard input: the desktop closed the remote desktop session");
    }
    return start();
  }

  // Under mu_.
  base::Status start() {
    const std::string token = client_->new_token();
    std::string session = client_->session_path(token);
    client_->watch_session(session, [this, session] { on_closed(session); });
    std::string given;
    auto created = client_->request_sync(
        {.interface = kRemoteInterface,
         .member = "CreateSession",
         .options = [token](sd_bus_message* m) { return append_option_string(m, "session_handle_token", token); },
         .bound = options_.call_bound},
        [&given](sd_bus_message* results) -> base::Status {
          (void)dbus::read_properties(results, [&](std::string_view name) {
            return name == "session_handle" && dbus::read_variant_string(results, given);
          });
          return {};
        });
    if (!created) {
      client_->close_session(session);
      return base::fail(kStep, "create a remote desktop session: " + created.error());
    }
    if (!given.empty() && given != session) {
      client_->close_session(session);
      session = given;
      client_->watch_session(session, [this, session] { on_closed(session); });
    }
    auto failed = [&](std::string what, const std::string& why) {
      client_->close_session(session);
      return base::fail(kStep, what + ": " + why);
    };
    const bool restorable = version_ >= kRestoreVersion && !options_.restore_token_file.empty();
    const auto kept = restorable ? read_token(options_.restore_token_file) : std::nullopt;
    auto selected = client_->request_sync(
        {.interface = kRemoteInterface,
         .member = "SelectDevices",
         .append = [&session](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
         .options =
             [&](sd_bus_message* m) {
               int r = append_option_u32(m, "types", kKeyboardDevice);
               if (r >= 0 && restorable) r = append_option_u32(m, "persist_mode", kPersistUntilRevoked);
               if (r >= 0 && kept) r = append_option_string(m, "restore_token", *kept);
               return r;
             },
         .bound = options_.call_bound},
        {});
    if (!selected) return failed("select the keyboard", selected.error());
    // The portal takes the clipboard request only before the start.
    std::optional<std::string> clipboard_refused;
    if (clipboard_) clipboard_refused = request_clipboard(session);
    std::uint32_t devices = 0;
    bool clipboard_enabled = false;
    std::string restore;
    auto started = client_->request_sync(
        {.interface = kRemoteInterface,
         .member = "Start",
         .append = [&session](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); },
         .bound = options_.consent_bound},
        [&](sd_bus_message* results) -> base::Status {
          (void)dbus::read_properties(results, [&](std::string_view name) {
            if (name == "devices") return read_variant_u32(results, devices);
            if (name == "restore_token") return dbus::read_variant_string(results, restore);
            if (name == "clipboard_enabled") return dbus::read_variant_bool(results, clipboard_enabled);
            return false;
          });
          return {};
        });
    if (!started) return failed("start the remote desktop session", started.error());
    if ((devices & kKeyboardDevice) == 0) return failed("start the remote desktop session", "the desktop granted no keyboard");
    if (restorable && !restore.empty()) {
      // Without the file the session still works; the next run asks again.
      (void)write_token(options_.restore_token_file, restore);
    }
    if (clipboard_) {
      std::optional<std::string> unavailable;
      if (clipboard_refused) {
        unavailable = *clipboard_refused;
      } else if (!clipboard_enabled) {
        unavailable = std::string(kNotEnabled);
      }
      // The first start decides whether the clipboard is offered at all.
      if (!started_once_) clipboard_enabled_ = !unavailable;
      clipboard_reason_ = unavailable.value_or("");
      clipboard_->attach(session, std::move(unavailable));
    }
    started_once_ = true;
    std::lock_guard lock(state_mu_);
    session_ = session;
    return {};
  }

  // Under mu_, before the start. Why the portal refused the request, if it did.
  std::optional<std::string> request_clipboard(const std::string& session) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    client_->bus().call({kPortalName, kPortalPath, kClipboardInterface, "RequestClipboard",
                         [session](sd_bus_message* m) {
                           int r = sd_bus_message_append(m, "o", session.c_str());
                           if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
                           return r < 0 ? r : sd_bus_message_close_container(m);
                         },
                         options_.call_bound},
                        [answer](const dbus::Reply& reply) {
                          if (reply.ok()) return answer->set_value(std::nullopt);
                          answer->set_value("clipboard: request the clipboard of the remote desktop session: " +
                                            reply.error_name + " " + reply.error_message);
                        });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::string("clipboard: the desktop portal connection is closing");
    }
  }

  // Under mu_.
  base::Status notify(KeyStroke stroke) {
    std::string session;
    {
      std::lock_guard lock(state_mu_);
      session = session_;
    }
    if (session.empty()) return base::fail("keyboard input: the desktop closed the remote desktop session");
    auto answer = std::make_shared<std::promise<base::Status>>();
    auto future = answer->get_future();
    client_->bus().call({kPortalName, kPortalPath, kRemoteInterface, "NotifyKeyboardKeysym",
                         [session, stroke](sd_bus_message* m) {
                           return sd_bus_message_append(m, "oa{sv}iu", session.c_str(), 0,
                                                        static_cast<std::int32_t>(stroke.keysym),
                                                        static_cast<std::uint32_t>(stroke.down ? 1 : 0));
                         },
                         options_.call_bound},
                        [answer](const dbus::Reply& reply) {
                          if (reply.ok()) {
                            answer->set_value({});
                          } else {
                            answer->set_value(base::fail(kStep, reply.error_name + " " + reply.error_message));
                          }
                        });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return base::fail(kStep, "the desktop portal connection is closing");
    }
  }

  // Bus thread.
  void on_closed(const std::string& session) {
    if (clipboard_) clipboard_->detach(session);
    std::lock_guard lock(state_mu_);
    if (session_ == session) session_.clear();
  }

  RemoteDesktopOptions options_;
  std::uint32_t version_ = 0;
  std::mutex mu_;  // one caller at a time: its strokes stay together
  std::mutex state_mu_;
  std::string session_;
  // Set at connect and at starts (under mu_), read after the first start.
  std::unique_ptr<SessionClipboard> clipboard_;  // where the portal offers the interface
  bool clipboard_enabled_ = false;
  bool started_once_ = false;
  std::string clipboard_reason_;
  std::unique_ptr<Client> client_;  // last: its thread stops before the rest goes
};

std::optional<std::uint32_t> keysym_for_event(const KeyEvent& e) { return x11::detail::keysym_of(e.code); }

class RemoteKeyPoster final : public KeyEventPoster {
 public:
  explicit RemoteKeyPoster(std::shared_ptr<RemoteKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}

  std::optional<std::size_t> post_each(std::span<const KeyEvent> events) override {
    std::vector<KeyStroke> strokes;
    std::optional<std::size_t> unmapped;
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto sym = keysym_for_event(events[i]);
      if (!sym) {
        unmapped = i;
        break;
      }
      strokes.push_back({*sym, events[i].down});
    }
    if (auto stopped = post(strokes, unmapped)) return stopped;
    return unmapped;
  }

  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) override {
    std::vector<KeyStroke> strokes;
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto sym = keysym_for_event(events[i]);
      if (!sym) return i;
      strokes.push_back({*sym, events[i].down});
    }
    return post(strokes, std::nullopt);
  }

 private:
  // The strokes of the events before `unmapped`; a call that stops at an unmapped key
  // lets go of what it pressed before it. The index of the first event not posted.
  std::optional<std::size_t> post(std::vector<KeyStroke> strokes, std::optional<std::size_t> unmapped) {
    const std::size_t events = strokes.size();
    if (unmapped) {
      std::vector<std::uint32_t> held;
      for (const auto& s : strokes) {
        if (s.down) {
          held.push_back(s.keysym);
        } else {
          std::erase(held, s.keysym);
        }
      }
      for (auto it = held.rbegin(); it != held.rend(); ++it) strokes.push_back({*it, false});
    }
    if (auto failed = keyboard_->send(strokes)) return std::min(failed->first, events);
    return std::nullopt;
  }

  std::shared_ptr<RemoteKeyboard> keyboard_;
};

// The keysyms that type the text (CR LF is one Return), or the first character no key
// types; nothing is sent for a text that fails. Characters with a named keysym get it,
// as keymaps list those.
base::Result<std::vector<std::uint32_t>> text_keysyms(std::string_view text) {
  if (!base::text::is_valid_utf8(text)) return base::fail("type text", "the text is not valid UTF-8");
  const auto points = x11::detail::code_points(text);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t cp = points[i].value;
    if (cp == U'\r' && i + 1 < points.size() && points[i + 1].value == U'\n') continue;
    const auto sym = x11::detail::keysym_for(cp);
    if (!sym) return base::fail("type text", "no key types " + x11::detail::describe(cp, points[i].utf8));
    out.push_back(cp < 0x20 ? *sym : xkb_utf32_to_keysym(static_cast<std::uint32_t>(cp)));
  }
  return out;
}

class RemoteSynthesisSession final : public InputSynthesisSession {
 public:
  explicit RemoteSynthesisSession(std::shared_ptr<RemoteKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}

  base::Status key(std::uint16_t code, bool down, std::uint64_t) override {
    auto sym = x11::detail::keysym_of(code);
    if (!sym) return base::fail("post key", "key code " + std::to_string(code) + " has no keysym");
    if (auto failed = keyboard_->send({{*sym, down}})) return base::fail(failed->second);
    return {};
  }

  base::Status text(std::string_view text) override {
    auto syms = text_keysyms(text);
    if (!syms) return std::unexpected(syms.error());
    std::vector<KeyStroke> strokes;
    strokes.reserve(syms->size() * 2);
    for (auto s : *syms) {
      strokes.push_back({s, true});
      strokes.push_back({s, false});
    }
    if (auto failed = keyboard_->send(strokes)) return base::fail(failed->second);
    return {};
  }

  base::Status click(MouseButton, std::uint32_t, std::uint64_t) override {
    return base::fail("keyboard input: the remote desktop session has no pointer");
  }
  base::Status scroll_lines(std::int32_t, std::int32_t, std::uint64_t) override {
    return base::fail("keyboard input: the remote desktop session has no pointer");
  }

 private:
  std::shared_ptr<RemoteKeyboard> keyboard_;
};

// The session's clipboard; a closed session is started again first where a kept consent
// allows.
class RemoteClipboard final : public Clipboard {
 public:
  RemoteClipboard(std::shared_ptr<RemoteKeyboard> keyboard, SessionClipboard& clipboard)
      : keyboard_(std::move(keyboard)), clipboard_(clipboard) {}

  base::Result<ClipboardContent> read() override {
    (void)keyboard_->ready();
    return clipboard_.read();
  }
  base::Result<std::optional<std::string>> read_text() override {
    (void)keyboard_->ready();
    return clipboard_.read_text();
  }
  base::Status write_text(std::string_view text) override {
    (void)keyboard_->ready();
    return clipboard_.own(ClipboardContent::of_text(text), "set clipboard text");
  }
  base::Status restore(const ClipboardContent& content) override {
    (void)keyboard_->ready();
    return clipboard_.own(content, "restore clipboard");
  }
  std::optional<bool> content_requested() override { return clipboard_.content_requested(); }

 private:
  std::shared_ptr<RemoteKeyboard> keyboard_;
  SessionClipboard& clipboard_;
};

class RemoteSynthesis final : public InputSynthesis {
 public:
  explicit RemoteSynthesis(std::shared_ptr<RemoteKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  base::Result<std::unique_ptr<InputSynthesisSession>> open() override {
    if (auto ready = keyboard_->ready(); !ready) return std::unexpected(ready.error());
    return std::unique_ptr<InputSynthesisSession>(std::make_unique<RemoteSynthesisSession>(keyboard_));
  }

 private:
  std::shared_ptr<RemoteKeyboard> keyboard_;
};

}  // namespace
}  // namespace detail

base::Result<RemoteDesktopKeyboard> open_remote_desktop(RemoteDesktopOptions options) {
  auto keyboard = std::make_shared<detail::RemoteKeyboard>(std::move(options));
  if (auto connected = keyboard->connect(); !connected) return std::unexpected(connected.error());
  RemoteDesktopKeyboard out{std::make_shared<detail::RemoteKeyPoster>(keyboard),
                            std::make_shared<detail::RemoteSynthesis>(keyboard), nullptr, {}};
  if (auto* clipboard = keyboard->clipboard()) {
    out.clipboard = std::make_shared<detail::RemoteClipboard>(keyboard, *clipboard);
  } else {
    out.clipboard_unavailable = keyboard->clipboard_unavailable();
  }
  return out;
}

}  // namespace platform::portal
