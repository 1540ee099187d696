// The voice inbox procedures: each one operation of the voice inbox, synchronous (the
// store blocks on the settings file; writers take its process-wide write lock).
#include "app_lib/local_api/domains/voice_inbox.h"

#include "app_lib/local_api/domains.h"
#include "app_lib/voice_inbox/export.h"
#include "app_lib/voice_inbox/store.h"

namespace app_lib::local_api::domains::voice_inbox {

namespace inbox = ::app_lib::voice_inbox;

ProcResult<std::vector<inbox::VoiceInboxItem>> list_items(const LocalApiContext& ctx) {
  return inbox::load_items(ctx.app);
}

ProcResult<inbox::VoiceInboxItem> save_item(const LocalApiContext& ctx, inbox::SaveVoiceInboxItemRequest request) {
  return owner(inbox::save_item(ctx.app, request));
}

ProcResult<std::vector<inbox::VoiceInboxItem>> archive_item(const LocalApiContext& ctx,
                                                            ArchiveVoiceInboxItemInput input) {
  return owner(inbox::archive_item(ctx.app, input.item_id));
}

ProcResult<inbox::VoiceInboxExportResult> prepare_export(const LocalApiContext& ctx,
                                                         inbox::PrepareVoiceInboxExportRequest request) {
  return inbox::prepare_export_request(ctx.app, request);
}

ProcedureTable procedures() {
  ProcedureTable t;
  t.add<Nothing, std::vector<inbox::VoiceInboxItem>>("listItems", Access::read, {}, list_items);
  t.add<inbox::SaveVoiceInboxItemRequest, inbox::VoiceInboxItem>("saveItem", Access::change, {}, save_item);
  t.add<ArchiveVoiceInboxItemInput, std::vector<inbox::VoiceInboxItem>>("archiveItem", Access::change, {},
                                                                         archive_item);
  t.add<inbox::PrepareVoiceInboxExportRequest, inbox::VoiceInboxExportResult>("prepareExport", Access::read, {},
                                                                               prepare_export);
  return t;
}

}  // namespace app_lib::local_api::domains::voice_inbox
