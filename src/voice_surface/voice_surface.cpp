// Voice surface generations: one atomic counter and one mutex-guarded current value.
#include "app_lib/voice_surface/voice_surface.h"

#include <atomic>

#include "base/log.h"
#include "base/text.h"

namespace app_lib::voice_surface {
namespace {

constexpr base::log::Target kVoiceSurfaceLog{"app_lib::voice_surface"};

std::atomic<std::uint64_t> next_revision{1};

VoiceSurfaceRevision issue() { return VoiceSurfaceRevision{next_revision.fetch_add(1, std::memory_order_seq_cst)}; }

}  // namespace

namespace detail {
std::mutex& surface_mutex() {
  static std::mutex mu;
  return mu;
}
std::optional<VoiceSurfaceRevision>& current_locked() {
  static std::optional<VoiceSurfaceRevision> current;
  return current;
}
}  // namespace detail

std::string VoiceSurfaceRevision::as_wire() const { return std::to_string(value); }

base::Result<VoiceSurfaceRevision> VoiceSurfaceRevision::from_wire(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("Invalid Voice surface generation")); };
  auto s = base::text::trim(text);
  if (s.empty()) return invalid();
  if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return invalid();
  if (s[0] == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return invalid();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return invalid();
    value = value * 10 + digit;
  }
  if (value == 0) return invalid();
  return VoiceSurfaceRevision{value};
}

VoiceSurfaceReservation::~VoiceSurfaceReservation() {
  if (committed_) return;
  bool rolled_back = false;
  {
    std::lock_guard lock(detail::surface_mutex());
    auto& current = detail::current_locked();
    if (current == revision_) {
      current = previous_;
      rolled_back = true;
    }
  }
  if (rolled_back) kVoiceSurfaceLog.debug("[VoiceSurface] Rolled back uncommitted generation={}", revision_.value);
}

bool VoiceSurfaceReservation::commit() && {
  const bool current = is_current_voice_surface(revision_);
  committed_ = true;
  return current;
}

VoiceSurfaceRevision begin_voice_surface() {
  const auto revision = issue();
  std::lock_guard lock(detail::surface_mutex());
  detail::current_locked() = revision;
  return revision;
}

VoiceSurfaceReservation reserve_voice_surface() {
  const auto revision = issue();
  std::lock_guard lock(detail::surface_mutex());
  auto& current = detail::current_locked();
  VoiceSurfaceReservation reservation(current, revision);
  current = revision;
  return reservation;
}

bool is_current_voice_surface(VoiceSurfaceRevision revision) {
  std::lock_guard lock(detail::surface_mutex());
  return detail::current_locked() == revision;
}

std::optional<VoiceSurfaceRevision> begin_voice_surface_if(const std::function<bool(VoiceSurfaceRevision)>& accept) {
  const auto revision = issue();
  std::lock_guard lock(detail::surface_mutex());
  auto& current = detail::current_locked();
  const auto previous = current;
  current = revision;
  if (!accept(revision)) {
    current = previous;
    return std::nullopt;
  }
  return revision;
}

std::optional<VoiceSurfaceRevision> current_voice_surface() {
  std::lock_guard lock(detail::surface_mutex());
  return detail::current_locked();
}

}  // namespace app_lib::voice_surface
