// Usage records, cursor change detection and the JSON lookup, file and identifier helpers.
#include "kivo_tovik_core/usage/helpers.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "base/hash.h"
#include "base/text.h"

namespace kivo_tovik_core::usage {

std::optional<FileMetadata> file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileMetadata meta;
  meta.inode = static_cast<std::uint64_t>(st.st_ino);
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  meta.mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return meta;
}

UsageFileCursor UsageFileCursor::make(AgentProvider provider, const std::filesystem::path& path,
                                      const FileMetadata& meta) {
  UsageFileCursor cursor;
  cursor.file_id = meta.inode;
  cursor.path = base::text::from_utf8_lossy(path.native());
  cursor.provider = std::move(provider);
  return cursor;
}

void UsageFileCursor::reset_if_file_changed(const std::filesystem::path& file, const FileMetadata& meta) {
  if (file_id && *file_id == meta.inode && meta.size >= offset) return;
  *this = make(provider, file, meta);
}

namespace helpers {

const base::json::Value* value_at(const base::json::Value& v, std::string_view dotted) noexcept {
  const base::json::Value* at = &v;
  while (true) {
    if (!at->is_object()) return nullptr;
    const auto dot = dotted.find('.');
    const auto key = dotted.substr(0, dot);
    const auto& object = at->get_ref<const base::json::Value::object_t&>();
    const base::json::Value* next = nullptr;
    for (const auto& [k, value] : object) {
      if (k == key) next = &value;  // the last of repeated keys, as the codec reads them
    }
    if (next == nullptr) return nullptr;
    at = next;
    if (dot == std::string_view::npos) return at;
    dotted.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> u64_at_any(const base::json::Value& v, Paths paths) noexcept {
  for (const auto path : paths) {
    const auto* at = value_at(v, path);
    if (at == nullptr) continue;
    if (at->is_number_unsigned()) return at->get<std::uint64_t>();
    if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> string_at_any(const base::json::Value& v, Paths paths) {
  for (const auto path : paths) {
    const auto* at = value_at(v, path);
    if (at == nullptr) continue;
    if (const auto* s = at->get_ptr<const std::string*>(); s != nullptr && !s->empty()) return *s;
  }
  return std::nullopt;
}

std::optional<std::string> string_or_number_at_any(const base::json::Value& v, Paths paths) {
  for (const auto path : paths) {
    const auto* at = value_at(v, path);
    if (at == nullptr) continue;
    if (const auto* s = at->get_ptr<const std::string*>(); s != nullptr && !s->empty()) return *s;
    if (at->is_number_unsigned()) return std::to_string(at->get<std::uint64_t>());
    if (at->is_number_integer()) return std::to_string(at->get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_jsonl_file(const std::filesystem::path& path) {
  // The extension of the file name as Rust's Path::extension: none for ".jsonl" alone.
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "jsonl";
}

std::optional<std::string> session_id_from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.empty() || !base::text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::uint64_t metadata_mtime_ms(const FileMetadata& meta) noexcept {
  if (!meta.mtime_seconds || *meta.mtime_seconds < 0) return 0;
  return static_cast<std::uint64_t>(*meta.mtime_seconds) * 1000 +
         static_cast<std::uint64_t>(meta.mtime_nanoseconds) / 1'000'000;
}

std::optional<std::int64_t> timestamp_unix_seconds(std::string_view text) noexcept {
  // As Rust's i64 parsing: one optional sign, then at least one digit.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value <= 10'000'000'000LL) return value;
  return value / 1000;
}

std::string stable_usage_id(const AgentProvider& provider, std::string_view path, std::uint64_t offset,
                            const std::optional<std::string>& session_id, const std::optional<std::string>& timestamp) {
  base::hash::SipHasher13 h;
  h.write_u64(static_cast<std::uint64_t>(provider.kind()));
  if (provider.kind() == AgentProvider::Kind::kCustom) h.write_str(provider.custom_text());
  // Path components as Rust's Path hashing sees them: separators and "." left out,
  // then the count of bytes hashed.
  std::uint64_t hashed = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      h.write(component);
      hashed += component.size();
    }
    start = end + 1;
  }
  h.write_u64(hashed);
  h.write_u64(offset);
  for (const auto* text : {&session_id, &timestamp}) {
    h.write_u64(text->has_value() ? 1 : 0);
    if (text->has_value()) h.write_str(**text);
  }
  char out[32];
  std::snprintf(out, sizeof out, "usage-%016llx", static_cast<unsigned long long>(h.finish()));
  return out;
}

}  // namespace helpers
}  // namespace kivo_tovik_core::usage
