// The memory profile procedures ("memoryProfile"): read the profile, change its three
// switches, delete its items. Public, in the catalog's "memory" group.
#pragma once

#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::memory_profile {

// getProfile, updateSettings, clearProfile. Each opens the store afresh and answers the
// whole profile; every failure is INTERNAL_SERVER_ERROR with the store's text, also
// one after the change was made (the final read).
[[nodiscard]] ProcedureTable router();

}  // namespace app_lib::local_api::domains::memory_profile
