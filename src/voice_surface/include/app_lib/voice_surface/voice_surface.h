// Voice surface generations: the process-wide generation counter, the current
// generation, roll-back reservations, guarded execution and the decimal wire form.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace app_lib::voice_surface {

// A generation of the voice surface; issued from 1 upwards, never 0.
struct VoiceSurfaceRevision {
  std::uint64_t value = 0;

  // Plain decimal digits ("42").
  [[nodiscard]] std::string as_wire() const;
  // Trimmed, one optional leading "+", ASCII digits, nonzero and within 64 bits; else
  // "Invalid Voice surface generation".
  [[nodiscard]] static base::Result<VoiceSurfaceRevision> from_wire(std::string_view text);

  friend bool operator==(const VoiceSurfaceRevision&, const VoiceSurfaceRevision&) = default;
};

namespace detail {
// The surface lock and the state it guards; exposed for the guarded-execution template.
std::mutex& surface_mutex();
std::optional<VoiceSurfaceRevision>& current_locked();
}  // namespace detail

// A generation made current that rolls back (to the value current before it) when
// destroyed uncommitted while it is still current. Move-only; one holder.
class VoiceSurfaceReservation {
 public:
  VoiceSurfaceReservation(std::optional<VoiceSurfaceRevision> previous, VoiceSurfaceRevision revision)
      : previous_(previous), revision_(revision) {}
  VoiceSurfaceReservation(VoiceSurfaceReservation&& other) noexcept
      : previous_(other.previous_), revision_(other.revision_), committed_(other.committed_) {
    other.committed_ = true;
  }
  VoiceSurfaceReservation& operator=(VoiceSurfaceReservation&&) = delete;
  VoiceSurfaceReservation(const VoiceSurfaceReservation&) = delete;
  VoiceSurfaceReservation& operator=(const VoiceSurfaceReservation&) = delete;
  ~VoiceSurfaceReservation();

  [[nodiscard]] VoiceSurfaceRevision revision() const noexcept { return revision_; }
  [[nodiscard]] std::optional<VoiceSurfaceRevision> previous() const noexcept { return previous_; }
  // Marks the reservation committed (it never rolls back); true when its generation is
  // still the current one.
  [[nodiscard]] bool commit() &&;

 private:
  std::optional<VoiceSurfaceRevision> previous_;
  VoiceSurfaceRevision revision_;
  bool committed_ = false;
};

// All operations are synchronous, thread-safe and constant time. The surface lock is
// taken first and is not re-entrant: predicates and guarded actions must not call these.
[[nodiscard]] VoiceSurfaceRevision begin_voice_surface();
[[nodiscard]] VoiceSurfaceReservation reserve_voice_surface();
[[nodiscard]] bool is_current_voice_surface(VoiceSurfaceRevision revision);
// Issues a generation, makes it current while `accept` runs under the surface lock, and
// keeps it only when accepted; otherwise restores the previous value (the number is spent).
[[nodiscard]] std::optional<VoiceSurfaceRevision> begin_voice_surface_if(
    const std::function<bool(VoiceSurfaceRevision)>& accept);
// The current generation, if any (for diagnostics and tests).
[[nodiscard]] std::optional<VoiceSurfaceRevision> current_voice_surface();

// Runs `action` under the surface lock only when `revision` is current. Returns whether
// it ran (void actions) or the action's value.
template <class F>
[[nodiscard]] auto with_current_voice_surface(VoiceSurfaceRevision revision, F&& action) {
  using R = std::invoke_result_t<F&>;
  std::lock_guard lock(detail::surface_mutex());
  const bool current = detail::current_locked() == revision;
  if constexpr (std::is_void_v<R>) {
    if (current) action();
    return current;
  } else {
    if (!current) return std::optional<R>{};
    return std::optional<R>{action()};
  }
}

}  // namespace app_lib::voice_surface
