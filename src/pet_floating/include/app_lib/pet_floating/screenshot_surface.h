// The screenshot quick ask's on-screen flag, which the pet reads: while it is set, the
// pet neither changes its presentation nor follows the cursor's display. It is defined
// with the pet's presentation (pet_floating/presentation.cpp), below the quick ask.
#pragma once

#include <atomic>

namespace app_lib::screenshot_quick_ask {

// True while the screenshot quick-ask surface is on screen. Written by its owner; read
// with sequentially consistent loads.
extern std::atomic<bool> SURFACE_ACTIVE;

}  // namespace app_lib::screenshot_quick_ask
