// A companion window that is not there, for tests whose application has no pet: hiding
// releases the floater's shortcut gate and logs the missing window; nothing is shown.
#pragma once

#include "app_lib/delivery/neighbours.h"
#include "base/log.h"

namespace app_lib::testing {

class NoCompanionWindowServices final : public delivery::CompanionWindowServices {
 public:
  void hide_floater_for_voice_surface(const AppHandle&, voice_surface::VoiceSurfaceRevision surface) override {
    if (!delivery::release_gate_before_hiding_floater(surface)) return;
    static constexpr base::log::Target kLog{"app_lib::delivery"};
    kLog.warn("[VoiceDelivery] Voice floater not hidden: no companion window surface_generation={}",
              surface.as_wire());
  }
};

}  // namespace app_lib::testing
