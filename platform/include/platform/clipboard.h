// The system clipboard: its whole content (text and non-text items), writing plain text
// and putting a saved content back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

inline constexpr std::string_view kClipboardTextType = "text/plain";

// One representation on the clipboard: a type ("text/plain", "image/png", ...) and its bytes.
struct ClipboardItem {
  std::string type;
  std::string data;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// Everything the clipboard held; empty when it held nothing.
struct ClipboardContent {
  std::vector<ClipboardItem> items{};
  [[nodiscard]] std::optional<std::string> text() const;
  [[nodiscard]] static ClipboardContent of_text(std::string_view text);
  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

// Synchronous, may block on the system's pasteboard service; thread-safe.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual base::Result<ClipboardContent> read() = 0;
  // Only the plain text the content offers, none when it offers no text; what else it
  // holds (a large picture) is not transferred, so it cannot fail the read.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> read_text() {
    auto content = read();
    if (!content) return std::unexpected(std::move(content.error()));
    return content->text();
  }
  // Replaces the content with plain text.
  [[nodiscard]] virtual base::Status write_text(std::string_view text) = 0;
  // Replaces the content with `content` (an empty one empties the clipboard).
  [[nodiscard]] virtual base::Status restore(const ClipboardContent& content) = 0;
  // The primary selection with the same operations, where the desktop keeps one apart
  // from the clipboard (X11's PRIMARY, which an xterm's Shift+Insert pastes); none elsewhere.
  [[nodiscard]] virtual std::shared_ptr<Clipboard> primary_selection() { return nullptr; }
  // Whether another client asked for the content of this program's last write or restore
  // (for the content itself, not only for the list of its types) while it was there: a
  // paste of it was served. None where the desktop does not tell.
  [[nodiscard]] virtual std::optional<bool> content_requested() { return std::nullopt; }
  // The paste keys are about to go out: from here on content_requested counts only the
  // requests that follow them, so a client that reads every new selection at once (a
  // clipboard manager) is not taken for the paste. Without this call every request counts.
  virtual void paste_keys_going_out() {}
};

// This machine's clipboard: no backend on Linux ("Clipboard is unsupported on Linux").
[[nodiscard]] std::shared_ptr<Clipboard> system_clipboard();

}  // namespace platform
