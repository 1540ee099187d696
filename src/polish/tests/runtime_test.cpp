// Polish runs against a scripted HTTPS chat service: events on the run's surface, the
// polish_records row, the blank translation, the failure table, a superseded surface, and
// the vocabulary's hotwords (hydrated from drevan.db) in the prompt.
#include "app_lib/polish/runtime.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/module.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/polish/module.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/voice_dictionary/dictionary.h"
#include "app_lib/voice_personalization/module.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "base/runtime/runtime.h"
#include "base/sqlite.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::polish {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;

std::string sse(std::string_view content) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + base::json::write(base::json::Value(content)) +
         "}}]}\n\n";
}

class FakeContext final : public polish_context::PolishContextServices {
 public:
  std::optional<voice_input::DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle&, const std::optional<voice_input::FocusedAppProfileContext>&) override {
    return std::nullopt;
  }
  base::Result<voice_input::FocusedAppProfileContext> current_app_excluding_current_process() override {
    voice_input::FocusedAppProfileContext app;
    app.display_name = "Slack";
    return app;
  }
  base::Result<std::string> current_text_selection() override {
    selection_reads.fetch_add(1);
    return std::string("selected");
  }
  std::atomic<int> selection_reads{0};
};

class PolishRun : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    ca_file_ = home.dir / "ca.pem";
    ASSERT_TRUE(base::http::testing::write_text_file(ca_file_, pki->ca.cert_pem));
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    auto server = ScriptedServer::start(base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    AppOptions options;
    llm::register_llm_module(options, std::make_shared<platform::fake::FakeCredentials>());
    register_polish_module(options, context_);
    voice_personalization::register_voice_personalization_module(options);
    start(std::move(options));
    auto pointed = invoke("set_llm_config", R"({"config": {"providers": [{"id": "murmex-cloud", "baseUrl": ")" +
                                                server_->url("/") + R"("}]}})");
    ASSERT_TRUE(pointed) << pointed.error();
    handle().state<llm::MurmexAccountState>().set_access_token("token-1");
  }

  void add_stream(const std::vector<std::string>& deltas) {
    Reply reply = Reply::head(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& d : deltas) reply.chunk(sse(d));
    reply.chunk("data: [DONE]\n\n").end_chunks();
    server_->add_reply(std::move(reply));
  }

  base::Result<std::string> polish(std::string text, std::string template_id) {
    return app->runtime().block_on(polish_text_with_observation(handle(), std::move(text), std::move(template_id)));
  }

  // Names of the polish events in order, with their payload text.
  std::vector<std::string> polish_events() const {
    std::vector<std::string> out;
    for (const auto& e : windows->emitted()) {
      if (e.event.starts_with("polish-")) out.push_back(e.event + " " + e.payload);
    }
    return out;
  }

  // polish_records rows as "template_id|status|result_text|error|original_chars|result_chars|provider".
  std::vector<std::string> records() {
    auto pool = db::drevan_pool(handle());
    EXPECT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    auto exists = (*lease)->query_optional("SELECT name FROM sqlite_master WHERE name = 'polish_records'",
                                           [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
    if (!exists || !*exists) return {};
    auto got = (*lease)->query_all(
        "SELECT template_id, status, result_text, error, original_chars, result_chars, llm_provider, started_at "
        "FROM polish_records ORDER BY rowid",
        [](const base::sqlite::Statement& s) -> base::Result<std::string> {
          auto text = [&](int i) {
            auto v = s.get<std::optional<std::string>>(i);
            return v && *v ? **v : std::string("NULL");
          };
          return text(0) + "|" + text(1) + "|" + text(2) + "|" + text(3) + "|" +
                 std::to_string(*s.get<std::int64_t>(4)) + "|" + std::to_string(*s.get<std::int64_t>(5)) + "|" +
                 text(6) + "|" + (text(7).ends_with("+00:00") ? "utc" : text(7));
        });
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<std::string>{});
  }

  // Runs statements on drevan.db after the memory profile store has made its tables.
  void memory_sql(std::string_view script) {
    auto store = memory_profile::store::MemoryProfileStore::from_app(handle());
    ASSERT_TRUE(store) << store.error();
    auto lease = store->pool()->acquire();
    ASSERT_TRUE(lease) << lease.error();
    auto done = (*lease)->execute(script);
    ASSERT_TRUE(done) << done.error();
  }
  // The prompt of the last chat request.
  std::string last_prompt() const {
    const auto requests = server_->requests();
    if (requests.empty()) return "";
    auto body = base::json::parse(requests.back().body);
    return body ? (*body)["messages"][0]["content"].get<std::string>() : "";
  }

  std::shared_ptr<FakeContext> context_ = std::make_shared<FakeContext>();
  std::filesystem::path ca_file_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(PolishRun, StreamsCleanedDeltasAndKeepsOneRecord) {
  memory_sql(R"sql(INSERT INTO memory_profile_items (id, kind, subject, subject_key, value, source_kind, source_id,
      created_at, updated_at) VALUES
      ('1', 'personal_context', '我', '我', '叫小林', 'migration', 's', 't', 't'),
      ('2', 'terminology', 'Kivo', 'kivo', '是产品名', 'migration', 's', 't', 't'))sql");
  add_stream({"Hel", "lo ", "there"});
  auto out = polish("hi 你好", "professional");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "Hello there");
  const auto events = polish_events();
  ASSERT_EQ(events.size(), 5u);
  const std::string gen = events[0].substr(events[0].find(":\"") + 2, events[0].find("\"}") - events[0].find(":\"") - 2);
  EXPECT_EQ(events[0], "polish-started {\"surfaceGeneration\":\"" + gen + "\"}");
  EXPECT_EQ(events[1], "polish-delta {\"surfaceGeneration\":\"" + gen + "\",\"delta\":\"Hel\"}");
  EXPECT_EQ(events[2], "polish-delta {\"surfaceGeneration\":\"" + gen + "\",\"delta\":\"lo\"}");
  EXPECT_EQ(events[3], "polish-delta {\"surfaceGeneration\":\"" + gen + "\",\"delta\":\" there\"}");
  EXPECT_EQ(events[4], "polish-done {\"surfaceGeneration\":\"" + gen + "\",\"text\":\"Hello there\"}");
  EXPECT_EQ(records(), std::vector<std::string>{"professional|done|Hello there|NULL|5|11|murmex-cloud|utc"});

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = base::json::parse(requests[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["messages"].size(), 1u);
  EXPECT_EQ((*body)["messages"][0]["role"], "user");
  const std::string prompt = (*body)["messages"][0]["content"];
  EXPECT_TRUE(prompt.starts_with("你是正式写作润色器。"));
  EXPECT_NE(prompt.find("记忆：\nterminology | Kivo = 是产品名\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("叫小林"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("输入：\nhi 你好\n\n只输出正式文本正文。"));
  EXPECT_EQ(context_->selection_reads.load(), 0);
}

// The terms reach the chat service in hotword order; after a save the next polish
// carries the new list.
TEST_F(PolishRun, PromptCarriesTheVocabularyTerms) {
  {
    auto store = voice_personalization::VoicePersonalizationStore::open(handle());
    ASSERT_TRUE(store) << store.error();
    auto lease = (*store)->pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execute(
        "INSERT INTO voice_vocabulary_terms (id, phrase, pinned, sort_order) VALUES "
        "('a', 'Kivo  Tovik', 0, 1), ('b', 'Murmex', 1, 5), ('c', 'Drevan', 0, 0)"));
  }
  auto& runtime = handle().state<voice_personalization::VoicePersonalizationRuntime>();
  ASSERT_TRUE(app->runtime().block_on(runtime.hydrate(handle())));
  add_stream({"ok"});
  ASSERT_TRUE(polish("murmex kivo", "voice_input_cleanup"));
  std::string prompt = last_prompt();
  EXPECT_NE(prompt.find("参考术语：\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\nMurmex\nDrevan\nKivo Tovik\n"), std::string::npos) << prompt;

  voice_dictionary::VoiceDictionaryConfig edited;
  edited.entries.resize(1);
  edited.entries[0].phrase = "Tambrel";
  ASSERT_TRUE(app->runtime().block_on(voice_dictionary::set_config(handle(), edited)));
  add_stream({"ok"});
  ASSERT_TRUE(polish("tambrel", "voice_input_cleanup"));
  prompt = last_prompt();
  EXPECT_NE(prompt.find("\nTambrel\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Drevan"), std::string::npos) << prompt;
}

TEST_F(PolishRun, ACutMemoryBlockSendsNoDelta) {
  add_stream({"<voice_memory_profile>sec", "ret</voice_memory_profile>", "\nAnswer", " two"});
  auto out = polish("hi", "casual");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "Answer two");
  std::vector<std::string> deltas;
  for (const auto& e : emitted("polish-delta")) deltas.push_back(base::json::parse(e.payload)->at("delta"));
  EXPECT_EQ(deltas, (std::vector<std::string>{"<voice_memory_profile>sec", " two"}));
  EXPECT_EQ(base::json::parse(emitted("polish-done").at(0).payload)->at("text"), "Answer two");
}

TEST_F(PolishRun, BlankTranslationNeedsNoModel) {
  auto out = polish("  \n", " translate ");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "");
  EXPECT_TRUE(server_->requests().empty());
  const auto events = polish_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("polish-started"));
  EXPECT_TRUE(events[1].starts_with("polish-done") && events[1].ends_with(",\"text\":\"\"}"));
  EXPECT_EQ(records(), std::vector<std::string>{"translate|done||NULL|3|0|murmex-cloud|utc"});

  // A blank answer from the model gives the request text back.
  add_stream({" ", "\n"});
  auto blank = polish("keep me", "casual");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, "keep me");
}

TEST_F(PolishRun, FailuresBeforeTheModelSendNothing) {
  auto missing = polish("x", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Template not found");
  auto blank_id = polish("x", "  ");
  ASSERT_FALSE(blank_id);
  EXPECT_EQ(blank_id.error(), "Template not found");
  memory_sql(R"sql(INSERT INTO memory_profile_items (id, kind, subject, subject_key, value, source_kind, source_id,
      created_at, updated_at) VALUES ('x', 'Terminology', 's', 's', 'v', 'migration', 's', 't', 't'))sql");
  auto damaged = polish("x", "casual");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "unknown memory profile kind: Terminology");
  EXPECT_TRUE(polish_events().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PolishRun, ChatFailuresEndInAnErrorEventAndRecord) {
  server_->add_reply(Reply::response(500, R"({"error":{"message":"boom"}})", {{"Content-Type", "application/json"}}));
  auto failed = polish("x", "casual");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("LLM API error 500")) << failed.error();

  server_->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                         .chunk(sse("part"))
                         .chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
                                "\"id\":\"c1\",\"function\":{\"name\":\"lookup\",\"arguments\":\"{}\"}}]},"
                                "\"finish_reason\":\"tool_calls\"}]}\n\n")
                         .chunk("data: [DONE]\n\n")
                         .end_chunks());
  auto tool = polish("x", "casual");
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "unexpected LLM tool call: lookup");

  handle().state<llm::MurmexAccountState>().set_access_token(std::nullopt);
  auto signed_out = polish("x", "casual");
  ASSERT_FALSE(signed_out);

  const auto events = polish_events();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.substr(0, e.find(' ')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"polish-started", "polish-error", "polish-started", "polish-delta",
                                             "polish-error", "polish-started", "polish-error"}));
  const auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].starts_with("casual|error|NULL|LLM API error 500")) << rows[0];
  EXPECT_EQ(rows[1], "casual|error|NULL|unexpected LLM tool call: lookup|1|0|murmex-cloud|utc");
  EXPECT_TRUE(rows[2].starts_with("casual|error|NULL|" + signed_out.error())) << rows[2];
}

TEST_F(PolishRun, ASupersededSurfaceGetsNoMoreEvents) {
  Reply reply = Reply::head(200, {{"Content-Type", "text/event-stream"}});
  reply.chunk(sse("first"));
  reply.run([this] {
    for (int i = 0; i < 5000 && emitted("polish-delta").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)voice_surface::begin_voice_surface();
  });
  reply.chunk(sse(" second")).chunk("data: [DONE]\n\n").end_chunks();
  server_->add_reply(std::move(reply));
  auto out = polish("x", "casual");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "first second");
  std::vector<std::string> kinds;
  for (const auto& e : polish_events()) kinds.push_back(e.substr(0, e.find(' ')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"polish-started", "polish-delta"}));
  EXPECT_EQ(records(), std::vector<std::string>{"casual|done|first second|NULL|1|12|murmex-cloud|utc"});
}

TEST_F(PolishRun, MemoryComesFromTheProfileInTheDatabase) {
  // A fresh database polishes without profile lines.
  add_stream({"ok"});
  ASSERT_TRUE(polish("x", "casual"));
  EXPECT_EQ(last_prompt().find("记忆"), std::string::npos) << last_prompt();

  memory_sql(R"sql(INSERT INTO memory_profile_items (id, kind, subject, subject_key, value, aliases_json,
      source_kind, source_id, created_at, updated_at) VALUES
      ('p', 'personal_context', 'Name', 'name', 'Lin', '[]', 'migration', 's', 't', '2026-01-09'),
      ('b', 'boundary', 'Health', 'health', 'never mention', '[]', 'migration', 's', 't', '2026-01-09'),
      ('t1', 'terminology', 'Atlas', 'atlas', 'the main repository', '["atlas-repo","AT"]', 'local_agent_turn', 's',
       't', '2026-01-01'),
      ('t2', 'terminology', 'Kivo', 'kivo', 'the product', '[]', 'local_agent_turn', 's', 't', '2026-01-02'),
      ('c', 'communication_preference', 'Length', 'length', 'short answers', '[]', 'voice_feedback', 's', 't',
       '2026-01-01'))sql");
  add_stream({"ok"});
  ASSERT_TRUE(polish("x", "casual"));
  EXPECT_NE(last_prompt().find("记忆：\n"
                               "communication_preference | Length = short answers\n"
                               "terminology | Kivo = the product\n"
                               "terminology | Atlas = the main repository; aliases=atlas-repo, AT\n"
                               "boundary | Health = never mention\n"),
            std::string::npos)
      << last_prompt();
  EXPECT_EQ(last_prompt().find("Lin"), std::string::npos);

  // The polish switch off (or the whole profile off): no profile lines.
  for (const char* off : {"polish_enabled", "enabled"}) {
    SCOPED_TRACE(off);
    memory_sql(std::string("UPDATE memory_profile_settings SET enabled = 1, polish_enabled = 1, ") + off + " = 0");
    add_stream({"ok"});
    ASSERT_TRUE(polish("x", "casual"));
    EXPECT_EQ(last_prompt().find("记忆"), std::string::npos) << last_prompt();
  }
  const auto rows = records();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_TRUE(row.starts_with("casual|done|ok|")) << row;
}

TEST(PolishContextRules, TargetLanguages) {
  using namespace polish_context;
  EXPECT_EQ(normalize_target_language("  en-US "), "en-US");
  EXPECT_EQ(normalize_target_language("  "), std::nullopt);
  EXPECT_EQ(target_language_label("  en-US "), "English");
  EXPECT_EQ(target_language_label("zh-TW"), std::nullopt);
  EXPECT_EQ(target_language_label("JP"), "日本語");
}

}  // namespace
}  // namespace app_lib::polish
