// The voice inbox store: reading, saving with payload normalisation, archiving, captures.
#include "app_lib/voice_inbox/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app_lib/settings_store.h"
#include "app_lib/voice_inbox/payload.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace app_lib::voice_inbox {
namespace {

namespace fs = std::filesystem;
using base::text::trim;

constexpr base::log::Target kVoiceInboxStoreLog{"app_lib::voice_inbox"};

// The stored inbox as read: its readable items, and what of the stored value could not be
// read (the items that do not read, as a list, or the whole value when it is no list),
// so that a write can set it aside first.
struct StoredInbox {
  std::vector<VoiceInboxItem> items;
  std::optional<base::json::Value> unreadable;
};

// Whether the cap drops this item before the others: it is done with.
[[nodiscard]] bool settled(const VoiceInboxItem& item) {
  return item.status == VoiceInboxItemStatus::archived || item.status == VoiceInboxItemStatus::exported;
}

// Newest first, then down to the cap: the oldest archived or exported item goes first,
// a "new" or "reviewed" one only when no such item is left.
void cut_to_cap(std::vector<VoiceInboxItem>& items) {
  while (items.size() > kMaxInboxItems) {
    auto oldest_settled = std::find_if(items.rbegin(), items.rend(), settled);
    if (oldest_settled != items.rend()) {
      items.erase(std::next(oldest_settled).base());
    } else {
      items.pop_back();
    }
  }
}

void sort_and_cut(std::vector<VoiceInboxItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const VoiceInboxItem& a, const VoiceInboxItem& b) { return a.created_at > b.created_at; });
  cut_to_cap(items);
}

[[nodiscard]] StoredInbox read_inbox(const AppHandle& app) {
  StoredInbox out;
  auto value = settings_store::load_config_json(app, kInboxKey);
  if (!value) return out;
  if (!value->is_array()) {
    out.unreadable = std::move(*value);
    return out;
  }
  // One item that does not read is skipped alone.
  base::json::Value unreadable = base::json::Value::array();
  for (auto& element : *value) {
    auto item = base::json::decode_value<VoiceInboxItem>(element);
    if (item) {
      out.items.push_back(std::move(*item));
    } else {
      kVoiceInboxStoreLog.warn("[VoiceInbox] A stored voice inbox item could not be read: {}", item.error());
      unreadable.push_back(std::move(element));
    }
  }
  if (!unreadable.empty()) out.unreadable = std::move(unreadable);
  sort_and_cut(out.items);
  return out;
}

[[nodiscard]] std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes `text` to a new file `path` (never over an existing one), synced, mode 0600.
[[nodiscard]] base::Status write_new_file(const fs::path& path, std::string_view text, bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    exists = errno == EEXIST;
    return base::fail(errno_text(errno));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return base::fail(errno_text(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return base::fail(errno_text(error));
  }
  if (::close(fd) != 0) return base::fail(errno_text(errno));
  return {};
}

// Keeps an unreadable stored inbox as settings.json.voice_inbox_items-<unix ms>[-n] beside
// the settings file, so the write that follows loses nothing.
[[nodiscard]] base::Status set_aside(const AppHandle& app, const base::json::Value& value) {
  auto settings = settings_store::settings_path(app);
  if (!settings) return base::fail("Failed to write config: keep unreadable voice_inbox_items aside", settings.error());
  const auto millis = base::time::to_unix_millis(std::chrono::system_clock::now());
  const std::string stem = settings->filename().string() + "." + std::string(kInboxKey) + "-" + std::to_string(millis);
  const std::string text = base::json::write_pretty(value);
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = settings->parent_path() / (n == 0 ? stem : stem + "-" + std::to_string(n));
    bool exists = false;
    auto written = write_new_file(aside, text, exists);
    if (written) {
      kVoiceInboxStoreLog.warn("[VoiceInbox] The stored voice_inbox_items could not be read; kept it as {} before writing",
                aside.string());
      return {};
    }
    if (!exists) return base::fail("Failed to write config: keep unreadable voice_inbox_items aside", written.error());
  }
  return base::fail("Failed to write config: keep unreadable voice_inbox_items aside: no free name");
}

[[nodiscard]] bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A day "Y-M-D" (year with an optional sign, month and day of one or two digits) that
// is a real date, rewritten as %Y-%m-%d; nothing otherwise.
[[nodiscard]] std::optional<std::string> parse_task_day(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::size_t first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view y = rest.substr(0, first);
  const std::string_view m = rest.substr(first + 1, second - first - 1);
  const std::string_view d = rest.substr(second + 1);
  if (!is_digits(y) || y.size() > 6 || !is_digits(m) || m.size() > 2 || !is_digits(d) || d.size() > 2) {
    return std::nullopt;
  }
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::from_chars(y.data(), y.data() + y.size(), year);
  std::from_chars(m.data(), m.data() + m.size(), month);
  std::from_chars(d.data(), d.data() + d.size(), day);
  if (negative) year = -year;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  char buffer[32];
  const bool plain = year >= 0 && year <= 9999;
  const int written = std::snprintf(buffer, sizeof buffer, plain ? "%04d-%02u-%02u" : "%+d-%02u-%02u", year, month, day);
  return std::string(buffer, static_cast<std::size_t>(written));
}

[[nodiscard]] VoiceInboxPayload fit_payload(VoiceInboxItemType type, const std::optional<VoiceInboxPayload>& given,
                                            const std::string& title, const std::string& content,
                                            const std::string& transcript) {
  switch (type) {
    case VoiceInboxItemType::task: {
      if (given) {
        if (const auto* task = std::get_if<TaskPayload>(&*given)) {
          auto items = payload::task_payload_from_items(task->items);
          if (!items.empty()) return TaskPayload{std::move(items)};
        }
      }
      return TaskPayload{payload::task_items_from_content(content)};
    }
    case VoiceInboxItemType::idea:
    case VoiceInboxItemType::draft: {
      if (given) {
        if (const auto* markdown = std::get_if<MarkdownPayload>(&*given)) {
          const std::string_view text = trim(markdown->markdown);
          if (!text.empty()) return MarkdownPayload{std::string(text)};
        }
      }
      return MarkdownPayload{content};
    }
    case VoiceInboxItemType::note: {
      payload::ExcerptParts parts;
      const ExcerptPayload* excerpt = given ? std::get_if<ExcerptPayload>(&*given) : nullptr;
      if (excerpt != nullptr) {
        parts.source = excerpt->source;
        parts.source_time = excerpt->source_time;
        parts.source_title = excerpt->source_title;
        parts.keywords = excerpt->keywords;
        parts.summary = excerpt->summary;
        parts.original_text = excerpt->original_text;
      } else {
        parts.source_title = title;
        parts.summary = content;
        parts.original_text = std::string();
      }
      parts.title = title;
      parts.content = content;
      parts.transcript = transcript;
      // The title is never blank here, so an excerpt always results.
      auto built = payload::excerpt_payload_from_parts(parts);
      return built ? VoiceInboxPayload(std::move(*built)) : VoiceInboxPayload(ExcerptPayload{});
    }
  }
  return MarkdownPayload{content};
}

}  // namespace

std::mutex& voice_inbox_write_lock() {
  static std::mutex mu;
  return mu;
}

std::string now_rfc3339() {
  return base::time::format_rfc3339(std::chrono::system_clock::now(), base::time::SecondsFormat::auto_si,
                                    base::time::UtcMark::offset);
}

std::vector<VoiceInboxItem> load_items(const AppHandle& app) { return read_inbox(app).items; }

base::Result<VoiceInboxItem> save_item(const AppHandle& app, const SaveVoiceInboxItemRequest& request) {
  const std::string now = now_rfc3339();
  std::string title(trim(request.title));
  std::string content(trim(request.content));
  std::string transcript(trim(request.transcript));
  if (title.empty()) return base::fail("Voice Inbox title cannot be empty");
  if (content.empty()) return base::fail("Voice Inbox content cannot be empty");

  VoiceInboxItem item;
  const auto given_id = payload::normalize_optional_string(request.id);
  item.id = given_id ? *given_id : base::Uuid::new_v4().to_string();
  item.type = request.type;
  const auto given_created = payload::normalize_optional_string(request.created_at);
  item.created_at = given_created ? *given_created : now;
  if (request.type == VoiceInboxItemType::task) {
    if (const auto day = payload::normalize_optional_string(request.task_day)) item.task_day = parse_task_day(*day);
  }
  item.payload = fit_payload(request.type, request.payload, title, content, transcript);
  item.title = std::move(title);
  item.content = std::move(content);
  item.transcript = std::move(transcript);
  item.status = VoiceInboxItemStatus::new_;
  item.updated_at = now;

  return with_write_lock([&]() -> base::Result<VoiceInboxItem> {
    StoredInbox stored = read_inbox(app);
    if (stored.unreadable) {
      if (auto kept = set_aside(app, *stored.unreadable); !kept) return std::unexpected(kept.error());
    }
    auto& items = stored.items;
    std::erase_if(items, [&](const VoiceInboxItem& old) { return old.id == item.id; });
    items.insert(items.begin(), item);
    cut_to_cap(items);
    if (auto saved = settings_store::save_config_value(app, kInboxKey, items); !saved) {
      return std::unexpected(saved.error());
    }
    kVoiceInboxStoreLog.info("[VoiceInbox] Saved {} item id={} items={}", display_name(item.type), item.id, items.size());
    return item;
  });
}

base::Result<std::vector<VoiceInboxItem>> archive_item(const AppHandle& app, std::string_view id) {
  return with_write_lock([&]() -> base::Result<std::vector<VoiceInboxItem>> {
    const std::string now = now_rfc3339();
    StoredInbox stored = read_inbox(app);
    auto& items = stored.items;
    auto found = std::find_if(items.begin(), items.end(), [&](const VoiceInboxItem& item) { return item.id == id; });
    if (found == items.end()) return base::fail("Voice Inbox item not found: " + std::string(id));
    if (stored.unreadable) {
      if (auto kept = set_aside(app, *stored.unreadable); !kept) return std::unexpected(kept.error());
    }
    found->status = VoiceInboxItemStatus::archived;
    found->updated_at = now;
    if (auto saved = settings_store::save_config_value(app, kInboxKey, items); !saved) {
      return std::unexpected(saved.error());
    }
    return std::move(items);
  });
}

base::Result<VoiceInboxItem> save_voice_capture(const AppHandle& app, std::string_view content,
                                                std::string_view transcript, std::optional<std::string> task_day,
                                                VoiceInboxItemType type, std::string_view title,
                                                std::optional<VoiceInboxPayload> payload) {
  SaveVoiceInboxItemRequest request;
  request.type = type;
  request.title = std::string(trim(title));
  request.content = std::string(trim(content));
  request.transcript = std::string(trim(transcript));
  request.task_day = std::move(task_day);
  request.payload = std::move(payload);
  return save_item(app, request);
}

}  // namespace app_lib::voice_inbox
