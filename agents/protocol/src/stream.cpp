// SessionStatus texts and JSON forms.
#include "kivo_tovik_protocol/stream.h"

#include <array>

namespace kivo_tovik_protocol::stream {

namespace {
constexpr std::array<std::string_view, 4> kStatusNames = {"active", "idle", "aborted", "error"};

std::optional<SessionStatus> status_from(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<SessionStatus>(i);
  }
  return std::nullopt;
}
}  // namespace

std::string_view status_text(SessionStatus status) noexcept { return kStatusNames[static_cast<std::size_t>(status)]; }

base::Result<SessionStatus> json_decode(base::json::Tag<SessionStatus>, const base::json::Value& v) {
  const std::string* text = v.get_ptr<const std::string*>();
  if (text == nullptr && v.is_object() && v.size() == 1 && v.begin().value().is_null()) text = &v.begin().key();
  if (text == nullptr) return std::unexpected(base::json::invalid_type(v, "enum SessionStatus"));
  if (auto status = status_from(*text)) return *status;
  return std::unexpected(base::json::unknown_variant(*text, kStatusNames));
}

base::json::Value json_encode(const SessionStatus& status) { return std::string(status_text(status)); }

}  // namespace kivo_tovik_protocol::stream
