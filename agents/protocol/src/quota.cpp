// Quota records: the open enumerations, the window helpers and the snapshot's JSON.
#include "kivo_tovik_protocol/quota.h"

#include <algorithm>
#include <array>
#include <utility>

#include "record_codec.h"

namespace kivo_tovik_protocol::quota {

namespace {

constexpr std::array<std::string_view, 6> kWindowKinds = {"session", "weekly", "daily",
                                                          "monthly", "model_specific", "credits"};
constexpr std::array<std::string_view, 6> kSources = {"local_credentials", "local_cli", "status_line",
                                                      "local_usage_estimate", "web_api", "manual"};

// The index of a known spelling given as "name" or {"name": null}; -1 when none.
int known_index(const base::json::Value& v, const std::array<std::string_view, 6>& names) {
  const std::string* name = v.get_ptr<const std::string*>();
  if (name == nullptr) {
    const auto* object = v.get_ptr<const base::json::Value::object_t*>();
    if (object == nullptr || object->size() != 1 || !object->begin()->second.is_null()) return -1;
    name = &object->begin()->first;
  }
  const auto it = std::find(names.begin(), names.end(), *name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

template <class Open>
base::Result<Open> decode_open(const base::json::Value& v, const std::array<std::string_view, 6>& names,
                               std::string_view type_name) {
  const int index = known_index(v, names);
  if (index >= 0) return Open{static_cast<typename Open::Kind>(index), {}};
  if (const auto* text = v.get_ptr<const std::string*>()) return Open{Open::Kind::kOther, *text};
  return base::fail("data did not match any variant of untagged enum " + std::string(type_name));
}

struct SnapshotFields : QuotaSnapshot {};

constexpr auto json_record(base::json::Tag<SnapshotFields>) {
  using namespace base::json;
  using S = QuotaSnapshot;
  return record<SnapshotFields>("QuotaSnapshot", field("provider", &S::provider), field("source", &S::source),
                                field("updated_at_unix_seconds", &S::updated_at_unix_seconds).skip_if_none(),
                                field("identity", &S::identity).skip_if_none(),
                                field("credits", &S::credits).skip_if_none(),
                                field("windows", &S::windows).defaulted(), field("errors", &S::errors).defaulted());
}

}  // namespace

std::string_view QuotaWindowKind::text() const noexcept {
  return kind == Kind::kOther ? std::string_view(other) : kWindowKinds[static_cast<std::size_t>(kind)];
}

std::string_view QuotaSource::text() const noexcept {
  return kind == Kind::kOther ? std::string_view(other) : kSources[static_cast<std::size_t>(kind)];
}

base::Result<QuotaWindowKind> json_decode(base::json::Tag<QuotaWindowKind>, const base::json::Value& v) {
  return decode_open<QuotaWindowKind>(v, kWindowKinds, "QuotaWindowKind");
}
base::json::Value json_encode(const QuotaWindowKind& kind) { return std::string(kind.text()); }

base::Result<QuotaSource> json_decode(base::json::Tag<QuotaSource>, const base::json::Value& v) {
  return decode_open<QuotaSource>(v, kSources, "QuotaSource");
}
base::json::Value json_encode(const QuotaSource& source) { return std::string(source.text()); }

std::filesystem::path default_statusline_quota_path(const std::filesystem::path& home) {
  return home / ".kivo-hooks" / "claude-statusline-quota.json";
}

QuotaWindow QuotaWindow::make(std::string id, std::string title, QuotaWindowKind kind) {
  QuotaWindow w;
  w.id = std::move(id);
  w.title = std::move(title);
  w.kind = std::move(kind);
  return w;
}

QuotaWindow QuotaWindow::with_used_percent(double percent) const {
  QuotaWindow w = *this;
  const double used = std::clamp(percent, 0.0, 100.0);
  w.used_percent = used;
  w.remaining_percent = std::clamp(100.0 - used, 0.0, 100.0);
  return w;
}

base::Result<QuotaSnapshot> json_decode(base::json::Tag<QuotaSnapshot>, const base::json::Value& v) {
  return detail::decode_fields<SnapshotFields, QuotaSnapshot>(v);
}

base::json::Value json_encode(const QuotaSnapshot& snapshot) {
  base::json::Value out = detail::encode_fields<SnapshotFields>(snapshot);
  if (snapshot.windows.empty()) detail::erase_key(out, "windows");
  if (snapshot.errors.empty()) detail::erase_key(out, "errors");
  return out;
}

}  // namespace kivo_tovik_protocol::quota
