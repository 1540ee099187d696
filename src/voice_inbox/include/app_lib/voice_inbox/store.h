// The voice inbox store: at most 50 items under the settings key "voice_inbox_items" of
// settings.json, read newest first and written one item at a time under one process-wide
// lock. Every call runs on the caller's thread and blocks on file I/O.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_inbox/types.h"
#include "base/error.h"

namespace app_lib::voice_inbox {

inline constexpr std::string_view kInboxKey = "voice_inbox_items";
inline constexpr std::size_t kMaxInboxItems = 50;

// The lock of every writer of "voice_inbox_items" (it guards no data). Readers take none.
[[nodiscard]] std::mutex& voice_inbox_write_lock();

// Runs `f` while holding the inbox write lock and gives back its result.
template <class F>
auto with_write_lock(F&& f) -> std::invoke_result_t<F&> {
  std::lock_guard lock(voice_inbox_write_lock());
  return f();
}

// The inbox newest first by createdAt (plain text order, a stable sort), at most 50.
// A missing file, key or an unreadable value gives an empty list. Never fails.
[[nodiscard]] std::vector<VoiceInboxItem> load_items(const AppHandle& app);

// Saves one item: title, content and transcript trimmed; a blank id gets a new UUID, a
// blank createdAt the save time; taskDay kept (as %Y-%m-%d) only for a task whose value
// is a date; the payload fitted to the type. Replaces an item of the same id, puts the
// saved one first, keeps 50. Errors: "Voice Inbox title cannot be empty", "Voice Inbox
// content cannot be empty" (nothing written), or the settings store's text. A stored
// value that cannot be read is first set aside beside settings.json (a warning names
// the file); a failure to set it aside fails the save.
[[nodiscard]] base::Result<VoiceInboxItem> save_item(const AppHandle& app, const SaveVoiceInboxItemRequest& request);

// Marks the first item whose id equals `id` exactly as archived, refreshes its
// updatedAt and returns the whole inbox as stored. Errors: "Voice Inbox item not found:
// <id>" (nothing written), or the settings store's text.
[[nodiscard]] base::Result<std::vector<VoiceInboxItem>> archive_item(const AppHandle& app, std::string_view id);

// A capture as a new item: content, transcript and title trimmed, no id and no createdAt
// (the save makes them), the given type, task day and payload; save_item's result.
[[nodiscard]] base::Result<VoiceInboxItem> save_voice_capture(const AppHandle& app, std::string_view content,
                                                              std::string_view transcript,
                                                              std::optional<std::string> task_day,
                                                              VoiceInboxItemType type, std::string_view title,
                                                              std::optional<VoiceInboxPayload> payload);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string now_rfc3339();

}  // namespace app_lib::voice_inbox
