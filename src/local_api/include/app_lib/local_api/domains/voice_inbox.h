// The voice inbox procedures ("voiceInbox": listItems, saveItem, archiveItem,
// prepareExport) over the voice inbox store and its export. Internal.
#pragma once

#include <string>
#include <vector>

#include "app_lib/local_api/router.h"
#include "app_lib/voice_inbox/types.h"

namespace app_lib::local_api::domains::voice_inbox {

// The input of "voiceInbox.archiveItem": the id matched exactly (not trimmed, case kept).
struct ArchiveVoiceInboxItemInput {
  std::string item_id;
};
constexpr auto json_record(base::json::Tag<ArchiveVoiceInboxItemInput>) {
  using namespace base::json;
  return record<ArchiveVoiceInboxItemInput>("ArchiveVoiceInboxItemInput",
                                            field("itemId", &ArchiveVoiceInboxItemInput::item_id));
}

// The stored inbox, newest first, at most 50; never fails.
[[nodiscard]] ProcResult<std::vector<app_lib::voice_inbox::VoiceInboxItem>> list_items(const LocalApiContext& ctx);
// The stored item; the store's texts as INTERNAL_SERVER_ERROR.
[[nodiscard]] ProcResult<app_lib::voice_inbox::VoiceInboxItem> save_item(
    const LocalApiContext& ctx, app_lib::voice_inbox::SaveVoiceInboxItemRequest request);
// The whole inbox after the change; the store's texts as INTERNAL_SERVER_ERROR.
[[nodiscard]] ProcResult<std::vector<app_lib::voice_inbox::VoiceInboxItem>> archive_item(
    const LocalApiContext& ctx, ArchiveVoiceInboxItemInput input);
// The Markdown of the chosen items; writes nothing and never fails.
[[nodiscard]] ProcResult<app_lib::voice_inbox::VoiceInboxExportResult> prepare_export(
    const LocalApiContext& ctx, app_lib::voice_inbox::PrepareVoiceInboxExportRequest request);

// The four handlers as listItems, saveItem, archiveItem, prepareExport, for the namespace
// table to place under "voiceInbox".
[[nodiscard]] ProcedureTable procedures();

}  // namespace app_lib::local_api::domains::voice_inbox
