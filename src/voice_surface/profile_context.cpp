// The focused-application profile record built from the desktop layer's focused app.
#include "app_lib/voice_surface/profile_context.h"

#include "platform/desktop_focus.h"

namespace app_lib::voice_surface {

FocusedAppProfileContext FocusedAppProfileContext::from(const platform::FocusedApp& app) {
  return FocusedAppProfileContext{app.bundle_id, app.display_name, app.process_id, app.executable_path, app.window_id};
}

}  // namespace app_lib::voice_surface
