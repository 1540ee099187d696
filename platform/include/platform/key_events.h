// Synthetic key events posted to the system's HID event tap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

// Where an event enters the event stream.
enum class KeyEventLocation : std::uint8_t {
  // At the head of the system's event stream (the HID event tap): every event tap sees it.
  HidEventTap,
  // Into the stream where the event tap whose callback runs on the calling thread sits,
  // so only the taps after it see the event. Only valid inside a tap callback.
  ThroughTap,
};

// One key event: a virtual key code, down or up, the event flags to set (none: the
// flags are left as the event is created), where it is posted, the value written into
// the event's source user-data field (field 42; none leaves it as created) and the
// autorepeat field.
struct KeyEvent {
  std::uint16_t code = 0;
  bool down = true;
  std::optional<std::uint64_t> flags{};
  KeyEventLocation location = KeyEventLocation::HidEventTap;
  std::optional<std::int64_t> user_data{};
  bool autorepeat = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Posting is synchronous; macOS requires it on the main thread. Thread-safe.
class KeyEventPoster {
 public:
  virtual ~KeyEventPoster() = default;
  // Creates and posts each event in turn; stops at the first event that cannot be
  // created and answers its index (the earlier ones are posted). None: all posted.
  [[nodiscard]] virtual std::optional<std::size_t> post_each(std::span<const KeyEvent> events) = 0;
  // Creates every event first and posts them only when all could be created; otherwise
  // answers the index of the first that could not, and nothing is posted.
  [[nodiscard]] virtual std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) = 0;
  // Why events cannot be posted, where the poster knows (no keyboard device, consent
  // refused); empty otherwise.
  [[nodiscard]] virtual std::string failure_cause() const { return {}; }
};

// This machine's poster: Linux has no event tap, so no event can be created (index 0).
[[nodiscard]] std::shared_ptr<KeyEventPoster> system_key_event_poster();

}  // namespace platform
