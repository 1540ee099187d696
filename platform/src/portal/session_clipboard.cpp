// The session's clipboard: reads hand the portal's descriptor to the caller's thread and
// read it there within the bounds; transfers are written on the bus thread without
// blocking, a chunk at a time, until the reader has it all or its time is up.
#include "portal/session_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <memory>

#include "base/log.h"

namespace platform::portal::detail {
namespace {

constexpr base::log::Target kClipboardLog{"platform::portal"};

// The text types, best first: a read takes the first the owner offers, an owned text is
// offered under all of them (X clients through XWayland ask for the X names).
constexpr std::array<std::string_view, 5> kTextMimes{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                                     "TEXT"};
constexpr auto kWriteRetry = std::chrono::milliseconds(10);

bool is_text_mime(std::string_view type) {
  return std::find(kTextMimes.begin(), kTextMimes.end(), type) != kTextMimes.end() ||
         type == "text/plain;charset=UTF-8";
}

std::string joined(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ", ") + t;
  return out;
}

std::string call_error(const dbus::Reply& reply) {
  return reply.error_message.empty() ? reply.error_name : reply.error_name + " (" + reply.error_message + ")";
}

// The descriptor of a reply ("h"), as a copy of our own.
int reply_fd(sd_bus_message* m) {
  int fd = -1;
  if (sd_bus_message_read_basic(m, 'h', &fd) <= 0 || fd < 0) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

SessionClipboard::SessionClipboard(Client& client, SessionClipboardBounds bounds) : client_(client), bounds_(bounds) {
  const std::string rule = "type='signal',sender='" + std::string(kPortalName) + "',path='" + kPortalPath +
                           "',interface='" + kClipboardInterface + "'";
  client_.bus().add_match(rule + ",member='SelectionOwnerChanged'", [this](sd_bus_message* m) { on_owner_changed(m); });
  client_.bus().add_match(rule + ",member='SelectionTransfer'", [this](sd_bus_message* m) { on_transfer(m); });
}

SessionClipboard::~SessionClipboard() {
  for (auto& [serial, t] : transfers_) {
    if (t.fd >= 0) ::close(t.fd);
  }
}

void SessionClipboard::attach(std::string session, std::optional<std::string> unavailable) {
  client_.bus().post([this, session = std::move(session), unavailable = std::move(unavailable)]() mutable {
    session_ = std::move(session);
    unavailable_ = std::move(unavailable);
    owner_types_.reset();
    owned_.reset();
    ++generation_;
    key_sent_ = served_ = served_after_key_ = false;
  });
}

void SessionClipboard::detach(const std::string& session) {
  client_.bus().post([this, session] {
    if (session_ != session) return;
    session_.clear();
    owned_.reset();
  });
}

std::optional<std::string> SessionClipboard::failure() const {
  if (session_.empty()) return std::string("the desktop closed the remote desktop session");
  if (unavailable_) return unavailable_;
  return std::nullopt;
}

void SessionClipboard::key_press_going_out() {
  client_.bus().post([this] {
    if (owned_) key_sent_ = true;
  });
}

base::Result<ClipboardContent> SessionClipboard::unreadable(const std::string& why) {
  kClipboardLog.warn("[Clipboard] the clipboard could not be read through the desktop portal ({})", why);
  return base::fail("read clipboard", why);
}

base::Result<ClipboardContent> SessionClipboard::read() {
  auto text = read_selection_text(true);
  if (!text) return std::unexpected(std::move(text.error()));
  return ClipboardContent::of_text(text->value_or(""));
}

base::Result<std::optional<std::string>> SessionClipboard::read_text() { return read_selection_text(false); }

base::Result<std::optional<std::string>> SessionClipboard::read_selection_text(bool whole) {
  constexpr std::string_view kLabel = "read clipboard";
  std::optional<std::string> failed;
  std::optional<ClipboardContent> ours;
  std::optional<std::vector<std::string>> types;
  std::string session;
  auto ran = client_.bus().run([&]() -> base::Status {
    failed = failure();
    ours = owned_;
    types = owner_types_;
    session = session_;
    return {};
  });
  if (!ran) return base::fail(kLabel, ran.error());
  if (failed) return base::fail(kLabel, *failed);
  if (ours) {
    if (whole) return ours->text().value_or("");
    return ours->text();
  }
  const auto failing = [this](const std::string& why) -> base::Result<std::optional<std::string>> {
    return std::unexpected(std::move(unreadable(why).error()));
  };
  std::vector<std::string> candidates;
  if (types) {
    for (auto text : kTextMimes) {
      if (std::find(types->begin(), types->end(), text) != types->end()) {
        candidates.emplace_back(text);
        break;
      }
    }
    if (candidates.empty()) {
      if (!whole) return std::optional<std::string>{};
      // The portal has no call that empties the selection: an empty clipboard could not be
      // put back after a paste.
      if (types->empty()) return failing("it is empty, and the desktop portal cannot empty it again");
      return failing("it holds no text, only " + joined(*types));
    }
  } else {
    // No owner announced yet: the types every text owner offers.
    candidates = {"text/plain;charset=utf-8", "text/plain"};
  }
  std::string why;
  for (const auto& type : candidates) {
    auto fd = selection_read(session, type);
    if (!fd) {
      why = fd.error();
      continue;
    }
    auto data = read_fd(*fd);
    if (!data) return failing(data.error());
    return std::optional<std::string>(std::move(*data));
  }
  return failing(why);
}

base::Result<int> SessionClipboard::selection_read(const std::string& session, const std::string& type) {
  auto answer = std::make_shared<std::promise<base::Result<int>>>();
  auto future = answer->get_future();
  client_.bus().call({kPortalName, kPortalPath, kClipboardInterface, "SelectionRead",
                      [session, type](sd_bus_message* m) {
                        return sd_bus_message_append(m, "os", session.c_str(), type.c_str());
                      },
                      bounds_.call_bound},
                     [answer, type](const dbus::Reply& reply) {
                       if (!reply.ok()) {
                         answer->set_value(base::fail("SelectionRead " + type, call_error(reply)));
                         return;
                       }
                       const int fd = reply_fd(reply.message);
                       if (fd < 0) {
                         answer->set_value(base::fail("SelectionRead " + type, "the portal sent no descriptor"));
                       } else {
                         answer->set_value(fd);
                       }
                     });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::fail("the desktop portal connection is closing");
  }
}

base::Result<std::string> SessionClipboard::read_fd(int fd) const {
  const auto deadline = std::chrono::steady_clock::now() + bounds_.read_bound;
  std::string data;
  std::optional<std::string> error;
  for (;;) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (wait <= 0 || ::poll(&p, 1, static_cast<int>(wait)) == 0) {
      error = "the owner did not answer within " + std::to_string(bounds_.read_bound.count()) + " ms";
      break;
    }
    char buffer[65536];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = std::string("read failed: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > bounds_.byte_bound) {
      error = "the content is larger than " + std::to_string(bounds_.byte_bound) + " bytes";
      break;
    }
  }
  ::close(fd);
  if (error) return base::fail(*error);
  return data;
}

base::Status SessionClipboard::own(const ClipboardContent& content, std::string_view step) {
  const std::string label(step);
  std::vector<std::string> types;
  for (const auto& item : content.items) {
    if (item.type == kClipboardTextType) {
      for (auto t : kTextMimes) types.emplace_back(t);
    } else {
      types.push_back(item.type);
    }
  }
  auto answer = std::make_shared<std::promise<base::Status>>();
  auto future = answer->get_future();
  client_.bus().post([this, answer, content, types, label] {
    if (auto failed = failure()) return answer->set_value(base::fail(label, *failed));
    if (types.empty()) {
      kClipboardLog.info("[Clipboard] the desktop portal cannot empty the clipboard: the text stays on it");
      return answer->set_value({});
    }
    // Readers may ask as soon as the desktop has the call, before its answer comes.
    const auto before = owned_;
    owned_ = content;
    ++generation_;
    key_sent_ = served_ = served_after_key_ = false;
    const auto generation = generation_;
    client_.bus().call({kPortalName, kPortalPath, kClipboardInterface, "SetSelection",
                        [session = session_, types](sd_bus_message* m) {
                          int r = sd_bus_message_append(m, "o", session.c_str());
                          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
                          if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
                          if (r >= 0) r = sd_bus_message_append(m, "s", "mime_types");
                          if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
                          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
                          for (const auto& t : types) {
                            if (r >= 0) r = sd_bus_message_append(m, "s", t.c_str());
                          }
                          for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
                          return r;
                        },
                        bounds_.call_bound},
                       [this, answer, label, generation, before](const dbus::Reply& reply) {
                         if (reply.ok()) return answer->set_value({});
                         if (generation_ == generation) owned_ = before;
                         answer->set_value(base::fail(label, "SetSelection: " + call_error(reply)));
                       });
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::fail(label, "the desktop portal connection is closing");
  }
}

std::optional<bool> SessionClipboard::content_requested() {
  std::optional<bool> result;
  (void)client_.bus().run([&]() -> base::Status {
    if (failure()) return {};
    result = owned_ && (key_sent_ ? served_after_key_ : served_);
    return {};
  });
  return result;
}

void SessionClipboard::on_owner_changed(sd_bus_message* m) {
  const char* session = nullptr;
  if (sd_bus_message_read_basic(m, 'o', &session) <= 0 || session == nullptr || session_ != session) return;
  std::vector<std::string> types;
  bool ours = false;
  (void)dbus::read_properties(m, [&](std::string_view name) {
    if (name == "mime_types") return dbus::read_variant_strings(m, types);
    if (name == "session_is_owner") return dbus::read_variant_bool(m, ours);
    return false;
  });
  if (ours) return;
  owned_.reset();
  owner_types_ = std::move(types);
}

void SessionClipboard::on_transfer(sd_bus_message* m) {
  const char* session = nullptr;
  const char* type = nullptr;
  std::uint32_t serial = 0;
  if (sd_bus_message_read(m, "osu", &session, &type, &serial) < 0 || session == nullptr || type == nullptr) return;
  if (session_ != session) return;
  const ClipboardItem* item = nullptr;
  if (owned_) {
    for (const auto& i : owned_->items) {
      if (i.type == kClipboardTextType ? is_text_mime(type) : i.type == type) {
        item = &i;
        break;
      }
    }
  }
  if (item == nullptr) return finish(serial, false, std::string("we offer no ") + type);
  Transfer& t = transfers_[serial];
  t = Transfer{generation_, key_sent_, item->data, 0, -1, std::chrono::steady_clock::now() + bounds_.transfer_bound};
  client_.bus().call({kPortalName, kPortalPath, kClipboardInterface, "SelectionWrite",
                      [s = session_, serial](sd_bus_message* msg) {
                        return sd_bus_message_append(msg, "ou", s.c_str(), serial);
                      },
                      bounds_.call_bound},
                     [this, serial](const dbus::Reply& reply) {
                       auto it = transfers_.find(serial);
                       if (it == transfers_.end()) return;
                       if (!reply.ok()) return finish(serial, false, "SelectionWrite: " + call_error(reply));
                       it->second.fd = reply_fd(reply.message);
                       if (it->second.fd < 0) return finish(serial, false, "SelectionWrite sent no descriptor");
                       (void)::fcntl(it->second.fd, F_SETFL, ::fcntl(it->second.fd, F_GETFL) | O_NONBLOCK);
                       write_some(serial);
                     });
}

void SessionClipboard::write_some(std::uint32_t serial) {
  auto it = transfers_.find(serial);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  // A reader that closes early makes a write raise SIGPIPE: kept pending on the bus
  // thread (blocked there), never delivered to the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (t.sent < t.data.size()) {
    const auto n = ::write(t.fd, t.data.data() + t.sent, t.data.size() - t.sent);
    if (n > 0) {
      t.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= t.deadline) {
        return finish(serial, false,
                      "the reader took no more within " + std::to_string(bounds_.transfer_bound.count()) + " ms");
      }
      client_.bus().post_after(kWriteRetry, [this, serial] { write_some(serial); });
      return;
    }
    return finish(serial, false, std::string("write failed: ") + std::strerror(errno));
  }
  finish(serial, true, {});
}

void SessionClipboard::finish(std::uint32_t serial, bool success, const std::string& why) {
  if (auto it = transfers_.find(serial); it != transfers_.end()) {
    if (it->second.fd >= 0) ::close(it->second.fd);
    if (success && it->second.generation == generation_) {
      served_ = true;
      if (it->second.after_key) served_after_key_ = true;
    }
    transfers_.erase(it);
  }
  if (!success) kClipboardLog.warn("[Clipboard] a transfer of our clipboard content failed: {}", why);
  if (session_.empty()) return;
  client_.bus().call({kPortalName, kPortalPath, kClipboardInterface, "SelectionWriteDone",
                      [s = session_, serial, success](sd_bus_message* m) {
                        return sd_bus_message_append(m, "oub", s.c_str(), serial, static_cast<int>(success));
                      },
                      bounds_.call_bound},
                     [](const dbus::Reply&) {});
}

}  // namespace platform::portal::detail
