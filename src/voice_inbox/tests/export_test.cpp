// The Markdown export, byte for byte, and its selection over a real settings.json.
#include "app_lib/voice_inbox/export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_lib/voice_inbox/store.h"
#include "../../tests/app_fixture.h"

namespace app_lib::voice_inbox {
namespace {

VoiceInboxItem item(std::string id, VoiceInboxItemType type, std::string title, std::string created_at) {
  VoiceInboxItem i;
  i.id = std::move(id);
  i.type = type;
  i.title = std::move(title);
  i.content = "the content";
  i.created_at = std::move(created_at);
  i.updated_at = i.created_at;
  return i;
}

TEST(VoiceInboxExport, RendersEachPieceExactly) {
  VoiceInboxItem task = item("1", VoiceInboxItemType::task, "Groceries", "2026-05-01T10:00:00+00:00");
  task.task_day = "2026-05-02";
  task.payload = TaskPayload{{{" milk ", false}, {"bread", true}}};
  task.transcript = "remind me tomorrow";
  VoiceInboxItem plain = item("2", VoiceInboxItemType::idea, "Plain", "c2");
  plain.task_day = "";
  plain.transcript = "  ";
  VoiceInboxItem spaces = item("3", VoiceInboxItemType::draft, "Spaces", "c3");
  spaces.payload = MarkdownPayload{"   "};
  VoiceInboxItem markdown = item("4", VoiceInboxItemType::idea, "Md", "c4");
  markdown.payload = MarkdownPayload{"  hello  "};
  VoiceInboxItem excerpt = item("5", VoiceInboxItemType::note, "Read", "c5");
  excerpt.payload = ExcerptPayload{" site ", " noon ", std::nullopt, {" a", "b"}, " gist ", " words "};
  VoiceInboxItem summary_only = item("6", VoiceInboxItemType::note, "Sum", "c6");
  summary_only.payload = ExcerptPayload{" ", std::nullopt, "", {}, "only summary", ""};
  VoiceInboxItem empty_tasks = item("7", VoiceInboxItemType::task, "Empty", "c7");
  empty_tasks.payload = TaskPayload{};

  const std::vector<VoiceInboxItem> items = {task, plain, spaces, markdown, excerpt, summary_only, empty_tasks};
  const auto result = export_::prepare_export(VoiceInboxExportTarget::clipboard, items);
  EXPECT_EQ(result.target, VoiceInboxExportTarget::clipboard);
  EXPECT_EQ(result.status, VoiceInboxExportStatus::ready);
  EXPECT_EQ(result.item_count, 7U);
  const std::string expected =
      "# Voice Inbox\n"
      "\n## Groceries\n\n- Type: task\n- Created: 2026-05-01T10:00:00+00:00\n- Task day: 2026-05-02\n\n"
      "- [ ] milk\n- [x] bread\n"
      "\n\n<details>\n<summary>Original transcript</summary>\n\nremind me tomorrow\n\n</details>\n"
      "\n## Plain\n\n- Type: idea\n- Created: c2\n\nthe content\n"
      "\n## Spaces\n\n- Type: draft\n- Created: c3\n\nthe content\n"
      "\n## Md\n\n- Type: idea\n- Created: c4\n\nhello\n"
      "\n## Read\n\n- Type: note\n- Created: c5\n\n"
      "- Source: site\n- Source time: noon\n- Keywords:  a, b\n\n### Summary\n\ngist\n\n### Original\n\nwords\n"
      "\n## Sum\n\n- Type: note\n- Created: c6\n\n### Summary\n\nonly summary\n\n\n"
      "\n## Empty\n\n- Type: task\n- Created: c7\n\nthe content\n";
  EXPECT_EQ(result.text, expected);
  EXPECT_EQ(export_::prepare_export(VoiceInboxExportTarget::markdown, items).text, expected);
  EXPECT_EQ(base::json::encode(export_::prepare_export(VoiceInboxExportTarget::markdown, {})),
            R"({"target":"markdown","status":"ready","itemCount":0,"text":"# Voice Inbox\n"})");
}

TEST(VoiceInboxExport, SelectionKeepsInboxOrder) {
  VoiceInboxItem a = item("a", VoiceInboxItemType::idea, "A", "3");
  VoiceInboxItem b = item("b", VoiceInboxItemType::idea, "B", "2");
  b.status = VoiceInboxItemStatus::archived;
  VoiceInboxItem c = item("c", VoiceInboxItemType::idea, "C", "1");
  const std::vector<VoiceInboxItem> inbox = {a, b, c};
  auto ids = [](const std::vector<VoiceInboxItem>& items) {
    std::string out;
    for (const auto& i : items) out += i.id;
    return out;
  };
  EXPECT_EQ(ids(select_items(inbox, {})), "ac");
  const std::vector<std::string> named = {"c", "b", "zz", "c"};
  EXPECT_EQ(ids(select_items(inbox, named)), "bc");
}

class VoiceInboxExportRequest : public app_lib::testing::AppTest {};

TEST_F(VoiceInboxExportRequest, ReadsTheInboxNewestFirstAndWritesNothing) {
  EXPECT_EQ(prepare_export_request(handle(), {{}, VoiceInboxExportTarget::markdown}).text, "# Voice Inbox\n");
  SaveVoiceInboxItemRequest r;
  r.type = VoiceInboxItemType::idea;
  r.title = "Old";
  r.content = "one";
  r.created_at = "2026-01-01";
  auto old = save_item(handle(), r);
  ASSERT_TRUE(old) << old.error();
  r.title = "New";
  r.created_at = "2026-02-01";
  auto fresh = save_item(handle(), r);
  ASSERT_TRUE(fresh) << fresh.error();
  const auto before = load_items(handle());
  const auto result = prepare_export_request(handle(), {{old->id, fresh->id}, VoiceInboxExportTarget::clipboard});
  EXPECT_EQ(result.item_count, 2U);
  EXPECT_LT(result.text.find("## New"), result.text.find("## Old"));
  EXPECT_EQ(load_items(handle()), before) << "nothing is marked exported";
  auto request = base::json::decode<PrepareVoiceInboxExportRequest>(R"({"target":"pdf"})");
  ASSERT_FALSE(request);
  EXPECT_FALSE(base::json::decode<PrepareVoiceInboxExportRequest>(R"({"itemIds":[]})"));
}

}  // namespace
}  // namespace app_lib::voice_inbox
