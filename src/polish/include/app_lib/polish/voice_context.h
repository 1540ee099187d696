// The delivery profile and focused-application records of the voice session as polish
// reads them (the prompt, the scenario match and the prompt variables).
#pragma once

#include "app_lib/voice_surface/profile_context.h"
#include "base/json/codec.h"

namespace app_lib::voice_input {

using voice_surface::DeliveryProfileContext;
using voice_surface::DeliveryProfilePlanKind;
using voice_surface::FocusedAppProfileContext;

}  // namespace app_lib::voice_input
