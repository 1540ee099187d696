// The vocabulary procedures ("voiceDictionary": getConfig, setConfig) and the polish
// feedback history ("voiceMemory": listFeedbackEvents). Internal.
#pragma once

#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::voice_personalization {

// getConfig never fails (a failed hydration is logged and the live list answered);
// setConfig saves through the vocabulary, then answers getConfig.
[[nodiscard]] ProcedureTable dictionary_router();
// listFeedbackEvents: an empty list after a failed hydration, the store's or the
// query's text as INTERNAL_SERVER_ERROR otherwise.
[[nodiscard]] ProcedureTable memory_history_router();

}  // namespace app_lib::local_api::domains::voice_personalization
