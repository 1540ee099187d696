// The export of voice inbox items as one Markdown document. It reads the inbox without
// the write lock and writes nothing back: items are not marked as exported.
#pragma once

#include <span>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_inbox/types.h"

namespace app_lib::voice_inbox {

// With no ids, every item not archived; otherwise every item whose id is listed, whatever
// its status. Inbox order; unknown and repeated ids add nothing.
[[nodiscard]] std::vector<VoiceInboxItem> select_items(std::span<const VoiceInboxItem> items,
                                                       std::span<const std::string> item_ids);

// load_items, select_items, then the rendering. Never fails.
[[nodiscard]] VoiceInboxExportResult prepare_export_request(const AppHandle& app,
                                                            const PrepareVoiceInboxExportRequest& request);

}  // namespace app_lib::voice_inbox

namespace app_lib::voice_inbox::export_ {

// "# Voice Inbox\n", then each item in the order given: heading, type, created and task
// day lines, its body by payload and its transcript folded away. The target does not
// change the text. Never fails.
[[nodiscard]] VoiceInboxExportResult prepare_export(VoiceInboxExportTarget target,
                                                    std::span<const VoiceInboxItem> items);

}  // namespace app_lib::voice_inbox::export_
