// The application handle's name alone, for headers that only take it by reference: the
// handle's own header (managed state, its templates and standard headers) stays with the
// files that call it, so a change there recompiles only those.
#pragma once

namespace app_lib {
class AppHandle;
}  // namespace app_lib
