// The floater dismissal reason, the gate release before a floater hides, the once-per-surface
// record and the product's stand-in for the action flows.
#include "app_lib/delivery/neighbours.h"

#include "app_lib/delivery/outcome.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/log.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kNeighboursLog{"app_lib::delivery"};

class NoActionFlows final : public ShortcutActionFlowServices {
 public:
  base::Result<bool> dismiss_with_reason(const AppHandle&, VoiceSurfaceRevision,
                                         CompanionSurfaceDismissReason) override {
    return false;  // no flow stages terminal floater states in this build
  }
  void emit_voice_done_to_active_target(const AppHandle&, std::string_view, VoiceSurfaceRevision) override {}
};

}  // namespace

std::string_view wire_name(CompanionSurfaceDismissReason reason) noexcept {
  switch (reason) {
    case CompanionSurfaceDismissReason::Escape: return "escape";
    case CompanionSurfaceDismissReason::CloseButton: return "close_button";
    case CompanionSurfaceDismissReason::Timeout: return "timeout";
    case CompanionSurfaceDismissReason::Replaced: return "replaced";
    case CompanionSurfaceDismissReason::Lifecycle: return "lifecycle";
  }
  return "lifecycle";
}

bool release_gate_before_hiding_floater(VoiceSurfaceRevision surface) {
  auto released = shortcut::release_shortcut_gate_for_surface(surface);
  if (released) return true;
  kNeighboursLog.warn("[Shortcut] Voice floater hide refused surface_generation={}: {}", surface.as_wire(), released.error());
  return false;
}

bool SurfaceOnce::first(VoiceSurfaceRevision surface) {
  std::lock_guard lock(mu_);
  return seen_.insert(surface.value).second;
}

std::shared_ptr<ShortcutActionFlowServices> unavailable_action_flow_services() {
  return std::make_shared<NoActionFlows>();
}

}  // namespace app_lib::delivery
