// The clipboard of a RemoteDesktop session through the desktop portal's Clipboard
// interface (org.freedesktop.portal.Clipboard): the current selection read in its best
// text type (SelectionRead), bounded in time and bytes; a content of our own offered as
// the selection (SetSelection) and written to every reader the desktop announces
// (SelectionTransfer, answered through SelectionWrite and SelectionWriteDone) until
// another application takes the selection (SelectionOwnerChanged).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/clipboard.h"
#include "portal/client.h"

namespace platform::portal::detail {

inline constexpr const char* kClipboardInterface = "org.freedesktop.portal.Clipboard";

struct SessionClipboardBounds {
  // A read gives up after this long in all and past this many bytes.
  std::chrono::milliseconds read_bound{1000};
  std::size_t byte_bound = 16u << 20;
  // A reader that takes longer than this over one transfer gets a failed one.
  std::chrono::milliseconds transfer_bound{10000};
  std::chrono::milliseconds call_bound{5000};
};

// Every member but the constructor may be called from any thread except the bus thread;
// the state lives on the bus thread. The client's bus thread must have stopped before
// the object goes.
class SessionClipboard {
 public:
  SessionClipboard(Client& client, SessionClipboardBounds bounds);
  ~SessionClipboard();
  SessionClipboard(const SessionClipboard&) = delete;
  SessionClipboard& operator=(const SessionClipboard&) = delete;

  // The session started: its clipboard serves calls, or they fail with `unavailable`
  // ("clipboard: ..."). Called in order with the session's other calls.
  void attach(std::string session, std::optional<std::string> unavailable);
  // The session ended: calls fail until the next attach.
  void detach(const std::string& session);

  // A key press is about to go out through the session: from here on, only the readers
  // that follow count as the paste of the content we own.
  void key_press_going_out();

  // The selection's text, or ours while we own it. A selection that cannot be saved whole
  // fails, and says so in the log: no text type, an owner that does not answer within the
  // bound, a content past the byte bound, and an empty one (the desktop has no call to
  // empty the selection again). A paste then leaves the clipboard as it is.
  [[nodiscard]] base::Result<ClipboardContent> read();
  // Only the selection's text, or ours while we own it: none where it is empty or holds no
  // text type (a copied picture), which is an answer here, not a failure; an owner that
  // does not answer within the bound, or a text past the byte bound, fails.
  [[nodiscard]] base::Result<std::optional<std::string>> read_text();
  // Offers `content` as the selection. The desktop has no call to empty the selection: an
  // empty content leaves it as it is, which the log says.
  [[nodiscard]] base::Status own(const ClipboardContent& content, std::string_view step);
  // Whether a reader took the whole content of our last ownership: once a key press went
  // out after it (key_press_going_out), only a reader that asked after that key counts.
  // None while the session has no clipboard.
  [[nodiscard]] std::optional<bool> content_requested();

 private:
  struct Transfer {
    std::uint64_t generation = 0;
    bool after_key = false;
    std::string data;
    std::size_t sent = 0;
    int fd = -1;
    std::chrono::steady_clock::time_point deadline{};
  };

  // Bus thread.
  [[nodiscard]] std::optional<std::string> failure() const;
  void on_owner_changed(sd_bus_message* m);
  void on_transfer(sd_bus_message* m);
  void write_some(std::uint32_t serial);
  void finish(std::uint32_t serial, bool success, const std::string& why);
  // Caller's thread.
  [[nodiscard]] base::Result<int> selection_read(const std::string& session, const std::string& type);
  [[nodiscard]] base::Result<std::string> read_fd(int fd) const;
  base::Result<ClipboardContent> unreadable(const std::string& why);
  // The selection's text; `whole` makes a selection that could not be put back after a
  // paste (empty, no text type) a failure.
  [[nodiscard]] base::Result<std::optional<std::string>> read_selection_text(bool whole);

  Client& client_;
  SessionClipboardBounds bounds_;
  // Bus thread only.
  std::string session_;
  std::optional<std::string> unavailable_;
  std::optional<std::vector<std::string>> owner_types_;  // another owner's types, once told
  std::optional<ClipboardContent> owned_;                // ours, until another takes over
  std::uint64_t generation_ = 0;                         // one a SetSelection
  bool key_sent_ = false;
  bool served_ = false;
  bool served_after_key_ = false;
  std::map<std::uint32_t, Transfer> transfers_;
};

}  // namespace platform::portal::detail
