// The cloud voice settings: the stored record and its defaults, provider ref predicates,
// availability, and the module against a real settings file: keys kept out of the file
// and away from pages, the start-up normalisation of the settings file.
#include "app_lib/cloud_voice/types.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app_lib/cloud_voice/module.h"
#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/llm/module.h"
#include "app_lib/settings/config.h"
#include "base/log/testing/capture_sink.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::cloud_voice {
namespace {

using base::json::Value;

Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : Value();
}

CloudVoiceConfig decode(std::string_view text) {
  auto config = base::json::decode_value<CloudVoiceConfig>(parse(text));
  EXPECT_TRUE(config) << config.error();
  return config ? *config : CloudVoiceConfig{};
}

std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(CloudVoiceRecord, EmptyObjectReadsAsDefaultsAndWritesEveryKeyInOrder) {
  const CloudVoiceConfig config = decode("{}");
  EXPECT_EQ(config, CloudVoiceConfig{});
  const Value written = base::json::encode_value(config);
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"volcano", "xiaomi", "edge", "openai", "xai", "providers"}));
  EXPECT_EQ(keys_of(written["volcano"]),
            (std::vector<std::string>{"enabled", "accessKey", "asrAppKey", "ttsAppKey", "asrEndpoint", "ttsEndpoint",
                                      "asrResourceId", "ttsResourceId", "language", "ttsVoice"}));
  EXPECT_EQ(keys_of(written["xiaomi"]), (std::vector<std::string>{"enabled", "apiKey", "endpoint", "model", "voice",
                                                                   "sampleRate", "format", "instruction"}));
  EXPECT_EQ(keys_of(written["edge"]), (std::vector<std::string>{"enabled", "ttsVoice", "sampleRate"}));
  EXPECT_EQ(keys_of(written["openai"]), (std::vector<std::string>{"enabled", "apiKey", "apiBase", "model", "proxy"}));
  EXPECT_EQ(keys_of(written["xai"]), (std::vector<std::string>{"enabled", "apiKey", "apiBase"}));
  EXPECT_TRUE(written["providers"].is_object());
  EXPECT_TRUE(written["providers"].empty());
  EXPECT_EQ(written["volcano"]["ttsVoice"], "zh_female_shuangkuaisisi_moon_bigtts");
  EXPECT_EQ(written["volcano"]["asrResourceId"], "volcengine/seed-asr");
}

TEST(CloudVoiceRecord, FullRecordRoundTripsWithItsKeyOrder) {
  const std::string text =
      R"({"volcano":{"enabled":true,"accessKey":"a","asrAppKey":"b","ttsAppKey":"c","asrEndpoint":"wss://v/x",)"
      R"("ttsEndpoint":"wss://v/y","asrResourceId":"r1","ttsResourceId":"r2","language":"en-US","ttsVoice":"v1"},)"
      R"("xiaomi":{"enabled":true,"apiKey":"k","endpoint":"https://m/v1","model":"m","voice":"v","sampleRate":16000,)"
      R"("format":"wav","instruction":"calm"},"edge":{"enabled":false,"ttsVoice":"e","sampleRate":48000},)"
      R"("openai":{"enabled":true,"apiKey":"o","apiBase":"https://o/v1","model":"gpt-4o-transcribe","proxy":"p"},)"
      R"("xai":{"enabled":true,"apiKey":"x","apiBase":"https://x"},"providers":{"aliyun":{"enabled":true,)"
      R"("endpoint":"https://d","proxy":"","credentials":{"api_key":"s","proxy":"q"},"models":{"asr.stream":"m1"},)"
      R"("voices":{"tts.stream":"w"},"customModels":[{"id":"c1","displayName":"C","capability":"asr.stream",)"
      R"("voices":[{"id":"v","displayName":"V"}]}]},"zeta":{"enabled":false,"endpoint":"","proxy":"",)"
      R"("credentials":{},"models":{},"voices":{},"customModels":[]}}})";
  const CloudVoiceConfig config = decode(text);
  EXPECT_EQ(base::json::write(base::json::encode_value(config)), text);
}

TEST(CloudVoiceRecord, MissingKeysTakeDefaultsAtAnyDepthAndAWrongTypeRefusesTheRecord) {
  const CloudVoiceConfig edge = decode(R"({"edge": {}})");
  EXPECT_TRUE(edge.edge.enabled);
  EXPECT_EQ(edge.edge.sample_rate, 24000u);
  EXPECT_EQ(edge.edge.tts_voice, "zh-CN-XiaoxiaoNeural");

  const CloudVoiceConfig openai = decode(R"({"openai": {"enabled": true}, "unknown": 1})");
  EXPECT_TRUE(openai.openai.enabled);
  EXPECT_EQ(openai.openai.model, "openai/gpt-4o-mini-transcribe");

  const CloudVoiceConfig deep = decode(R"({"providers": {"aliyun": {"customModels": [{"voices": [{}]}]}}})");
  const auto& aliyun = deep.providers.at("aliyun");
  EXPECT_FALSE(aliyun.enabled);
  ASSERT_EQ(aliyun.custom_models.size(), 1u);
  EXPECT_EQ(aliyun.custom_models[0].voices, (std::vector<CustomProviderVoiceConfig>{{}}));

  for (std::string_view wrong : {R"({"volcano": {"enabled": "yes"}})", R"({"providers": {"a": {"models": []}}})",
                                 R"({"xiaomi": {"sampleRate": -1}})", R"({"edge": "on"})"}) {
    EXPECT_FALSE(base::json::decode_value<CloudVoiceConfig>(parse(wrong))) << wrong;
  }
}

TEST(CloudVoiceRefs, PredicatesUseTheFixedListThenTheCatalog) {
  struct Case {
    bool (*predicate)(std::string_view);
    std::string_view name;
    std::string_view ref;
    bool expected;
  };
  const Case cases[] = {
      {is_volcano_asr_ref, "volcano asr", "volcengine/seed-asr", true},
      {is_volcano_asr_ref, "volcano asr", "seed-asr", true},
      {is_volcano_asr_ref, "volcano asr", "volcano/seed-asr", true},
      {is_volcano_asr_ref, "volcano asr", "volc.bigasr.sauc.duration", true},
      {is_volcano_asr_ref, "volcano asr", " volcano ", false},
      {is_volcano_asr_ref, "volcano asr", "", false},
      {is_volcano_asr_ref, "volcano asr", "volcengine/seed-tts", false},
      {is_volcano_tts_ref, "volcano tts", "seed-tts", true},
      {is_openai_asr_ref, "openai asr", "gpt-4o-transcribe", true},
      {is_openai_asr_ref, "openai asr", "OPENAI/GPT-4O-TRANSCRIBE", true},
      {is_openai_asr_ref, "openai asr", "openai/gpt-4o-mini-tts", false},
      {is_aliyun_asr_ref, "aliyun asr", " dashscope ", true},
      {is_aliyun_asr_ref, "aliyun asr", "qwen3-asr-flash-realtime", true},
      {is_aliyun_asr_ref, "aliyun asr", "paraformer-realtime-v2", true},
      {is_aliyun_asr_ref, "aliyun asr", "murmex-cloud/seed-asr", false},
      {is_aliyun_asr_ref, "aliyun asr", "  ", false},
      {is_xiaomi_tts_ref, "xiaomi tts", "mimo", true},
      {is_xiaomi_tts_ref, "xiaomi tts", "MIMO-V2.5-TTS", true},
      {is_edge_tts_ref, "edge tts", "MSEDGE/TTS", true},
      {is_edge_tts_ref, "edge tts", "edge/tts", true},
      {is_edge_tts_ref, "edge tts", "msedge2", false},
      {is_minimax_tts_ref, "minimax tts", "minimax/speech-02", true},
      {is_minimax_tts_ref, "minimax tts", "speech-03", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.predicate(c.ref), c.expected) << c.name << " '" << c.ref << "'";
}

TEST(CloudVoiceAvailability, AliyunNeedsAnEnabledProfileWithAKeyAndTheMakerATokenAndEndpoint) {
  auto with = [](std::string_view json) { return decode(json); };
  EXPECT_TRUE(aliyun_asr_available(with(R"({"providers":{"aliyun":{"enabled":true,"credentials":{"api_key":"k"}}}})")));
  EXPECT_FALSE(aliyun_asr_available(with(R"({"providers":{"aliyun":{"enabled":true,"credentials":{"api_key":"  "}}}})")));
  EXPECT_FALSE(aliyun_asr_available(with(R"({"providers":{"aliyun":{"enabled":false,"credentials":{"api_key":"k"}}}})")));
  EXPECT_FALSE(aliyun_asr_available(with("{}")));

  const CloudVoiceConfig maker = with(R"({"providers":{"murmex-cloud":{"enabled":false,"endpoint":"https://m/v1"}}})");
  EXPECT_TRUE(murmex_voice_available(maker, std::string("token")));
  EXPECT_FALSE(murmex_voice_available(maker, std::nullopt));
  EXPECT_FALSE(murmex_voice_available(maker, std::string(" ")));
  EXPECT_FALSE(murmex_voice_available(with(R"({"providers":{"murmex-cloud":{"endpoint":" "}}})"), std::string("t")));
}

// --- the module against a real settings file ---------------------------------------------

constexpr std::string_view kVolcanoKey = "ak-VOLC-secret-1";
constexpr std::string_view kAliyunKey = "sk-ALI-secret-2";

class CloudVoiceModuleTest : public testing::AppTest {
 protected:
  void SetUp() override {}  // each test writes its settings file first

  void write_settings(std::string_view json) {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "settings.json") << json;
  }

  [[nodiscard]] std::string settings_text() const {
    std::ifstream in(home.config_dir() / "settings.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  [[nodiscard]] Value settings() const { return parse(settings_text()); }

  void start_with(std::shared_ptr<platform::fake::FakeCredentials> store, std::optional<std::string> token = {},
                  std::map<std::string, std::string, std::less<>> env = {}) {
    credentials = std::move(store);
    AppOptions options;
    options.modules.emplace_back([token](const AppHandle& a) {
      auto account = std::make_shared<llm::MurmexAccountState>();
      account->set_access_token(token);
      a.manage(account);
    });
    llm::register_llm_module(options, std::make_shared<platform::fake::FakeCredentials>());
    register_cloud_voice_module(options, {.credentials = credentials, .env = base::map_env(std::move(env))});
    start(std::move(options));
  }

  [[nodiscard]] CloudVoiceConfig managed() const { return handle().state<CloudVoiceConfigState>().get(); }

  base::log::testing::CaptureSink logs;
  std::shared_ptr<platform::fake::FakeCredentials> credentials;
};

const std::string kSettingsWithKeys = std::string(R"({"locale":"zh-CN","cloud_voice_config":{"volcano":{"enabled":true,"accessKey":")") +
                                      std::string(kVolcanoKey) +
                                      R"(","asrAppKey":"app-1"},"providers":{"aliyun":{"enabled":true,"credentials":{"api_key":")" +
                                      std::string(kAliyunKey) + R"(","proxy":"http://p:1"}}}}})";

void expect_no_secret_logged(const base::log::testing::CaptureSink& logs) {
  EXPECT_FALSE(logs.contains(kVolcanoKey));
  EXPECT_FALSE(logs.contains(kAliyunKey));
}

TEST_F(CloudVoiceModuleTest, KeysInTheFileMoveToAPersistentStoreAndTheFileIsWrittenWithoutThem) {
  write_settings(kSettingsWithKeys);
  start_with(std::make_shared<platform::fake::FakeCredentials>(true), "tok");

  const auto items = credentials->items();
  EXPECT_EQ(items.at({std::string(kKeyService), "volcano.accessKey"}), kVolcanoKey);
  EXPECT_EQ(items.at({std::string(kKeyService), "providers.aliyun.api_key"}), kAliyunKey);
  const std::string text = settings_text();
  EXPECT_EQ(text.find(kVolcanoKey), std::string::npos);
  EXPECT_EQ(text.find(kAliyunKey), std::string::npos);
  EXPECT_EQ(settings()["locale"], "zh-CN");  // other keys untouched
  EXPECT_EQ(settings()["cloud_voice_config"]["providers"]["aliyun"]["credentials"], parse(R"({"proxy":"http://p:1"})"));

  // In memory the keys serve the session; the next start reads them from the store.
  EXPECT_EQ(managed().volcano.access_key, kVolcanoKey);
  EXPECT_TRUE(aliyun_asr_available(managed()));
  app.reset();
  logs.clear();
  start_with(credentials, "tok");
  EXPECT_EQ(managed().volcano.access_key, kVolcanoKey);
  EXPECT_EQ(managed().providers.at("aliyun").credentials.at("api_key"), kAliyunKey);
  EXPECT_EQ(settings_text().find(kVolcanoKey), std::string::npos);
  EXPECT_FALSE(logs.contains("stay in the settings file"));
  expect_no_secret_logged(logs);
}

TEST_F(CloudVoiceModuleTest, WithoutAPersistentStoreFileKeysStayUntouchedWithOneWarning) {
  write_settings(kSettingsWithKeys);
  start_with(std::make_shared<platform::fake::FakeCredentials>(false), "tok");

  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.message.find("stay in the settings file") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  const Value stored = settings()["cloud_voice_config"];
  EXPECT_EQ(stored["volcano"]["accessKey"], kVolcanoKey);
  EXPECT_EQ(stored["providers"]["aliyun"]["credentials"]["api_key"], kAliyunKey);
  EXPECT_TRUE(credentials->items().empty());

  // A key entered now goes to the session-only store, never to the file; the user's file
  // keys stay as they were through the write.
  auto reply = invoke("set_cloud_voice_config",
                      R"({"config":{"volcano":{"enabled":true,"accessKey":"","asrAppKey":"app-1"},)"
                      R"("openai":{"enabled":true,"apiKey":"sk-OPENAI-new"},"providers":{"aliyun":{"enabled":true,)"
                      R"("credentials":{"api_key":"sk-ALI-replaced"}}}}})");
  ASSERT_TRUE(reply) << reply.error();
  const std::string text = settings_text();
  EXPECT_EQ(text.find("sk-OPENAI-new"), std::string::npos);
  EXPECT_EQ(text.find("sk-ALI-replaced"), std::string::npos);
  EXPECT_EQ(settings()["cloud_voice_config"]["volcano"]["accessKey"], kVolcanoKey);
  EXPECT_EQ(settings()["cloud_voice_config"]["providers"]["aliyun"]["credentials"]["api_key"], kAliyunKey);
  EXPECT_EQ(settings()["cloud_voice_config"]["openai"]["enabled"], true);
  EXPECT_EQ(credentials->items().at({std::string(kKeyService), "openai.apiKey"}), "sk-OPENAI-new");
  EXPECT_EQ(managed().openai.api_key, "sk-OPENAI-new");
  EXPECT_EQ(managed().volcano.access_key, kVolcanoKey);  // blank kept the key
  expect_no_secret_logged(logs);
  EXPECT_FALSE(logs.contains("sk-OPENAI-new"));
}

TEST_F(CloudVoiceModuleTest, PagesLearnWhichKeysAreSetButNeverTheKeys) {
  write_settings(kSettingsWithKeys);
  start_with(std::make_shared<platform::fake::FakeCredentials>(true), "tok");

  auto view = invoke("get_cloud_voice_config");
  ASSERT_TRUE(view) << view.error();
  const std::string text = base::json::write(*view);
  EXPECT_EQ(text.find(kVolcanoKey), std::string::npos);
  EXPECT_EQ(text.find(kAliyunKey), std::string::npos);
  EXPECT_EQ((*view)["keysSet"], parse(R"(["volcano.accessKey","providers.aliyun.api_key"])"));
  EXPECT_EQ((*view)["apiKeysKept"], true);
  EXPECT_EQ((*view)["config"]["volcano"]["accessKey"], kKeyMask);
  EXPECT_EQ((*view)["config"]["openai"]["apiKey"], "");

  // The view sent back unchanged keeps every key; the answer is a view again.
  auto again = invoke("set_cloud_voice_config", base::json::write(parse(R"({"config":)" +
                                                                        base::json::write((*view)["config"]) + "}")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(base::json::write(*again).find(kVolcanoKey), std::string::npos);
  EXPECT_EQ(managed().volcano.access_key, kVolcanoKey);
  EXPECT_EQ(managed().providers.at("aliyun").credentials.at("api_key"), kAliyunKey);

  auto wrong = invoke("set_cloud_voice_config", R"({"config":{"volcano":{"enabled":"yes"}}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(managed().volcano.access_key, kVolcanoKey);
}

TEST_F(CloudVoiceModuleTest, AStoredValueOfTheWrongTypeLeavesTheDefaults) {
  write_settings(R"({"cloud_voice_config":{"volcano":{"enabled":"yes","accessKey":"ak-WRONG-9"}}})");
  start_with(std::make_shared<platform::fake::FakeCredentials>(true), "tok");
  CloudVoiceConfig expected = with_canonical_murmex_profile(CloudVoiceConfig{}, base::map_env({}));
  EXPECT_EQ(managed(), expected);
  EXPECT_FALSE(logs.contains("ak-WRONG-9"));
}

TEST_F(CloudVoiceModuleTest, StartUpWritesTheCanonicalMakerProfileAndClearsTheSignedOutSelection) {
  write_settings(R"({"cloud_voice_config":{"providers":{"murmex-cloud":{"enabled":false,"endpoint":"https://old/v1",)"
                 R"("proxy":"http://proxy:3","credentials":{"api_key":"sk-MAKER-old","access_token":"t-old","proxy":"x"},)"
                 R"("models":{"asr.stream":"other","tts.stream":"murmex-cloud/seed-tts","llm":"l"},)"
                 R"("voices":{"tts.stream":"v","other":"o"}}}}})");
  start_with(std::make_shared<platform::fake::FakeCredentials>(true), std::nullopt,
             {{"MURMEX_VOICE_HTTP_BASE_URL", " https://dev.voice.example/ "}});

  const Value profile = settings()["cloud_voice_config"]["providers"]["murmex-cloud"];
  EXPECT_EQ(profile, parse(R"({"enabled":true,"endpoint":"https://dev.voice.example/v1","proxy":"http://proxy:3",)"
                           R"("credentials":{"proxy":"x"},"models":{"asr.stream":"murmex-cloud/seed-asr","llm":"l"},)"
                           R"("voices":{"other":"o"},"customModels":[]})"));
  EXPECT_EQ(settings_text().find("sk-MAKER-old"), std::string::npos);
  EXPECT_TRUE(credentials->items().empty());  // a key the profile drops is not kept anywhere

  // Signed out: the maker's recognition selection is cleared, saved and announced once.
  const auto events = emitted("active-models-changed");
  ASSERT_EQ(events.size(), 1u);
  const Value payload = parse(events[0].payload);
  EXPECT_EQ(payload["asr"], nullptr);
  EXPECT_EQ(payload["tts"], "msedge");
  EXPECT_EQ(settings()["active_models"]["asr"], nullptr);
  {
    auto& models = handle().state<config::ActiveModelsState>();
    std::lock_guard lock(models.mu);
    EXPECT_FALSE(models.value.asr);
    EXPECT_EQ(models.value.tts_voice, "zh-CN-XiaoxiaoNeural");
  }

  // The language-model settings hold the maker's profile at the same service.
  bool found = false;
  for (const auto& p : handle().state<llm::LlmConfigState>().get().providers) {
    if (p.id != "murmex-cloud") continue;
    found = true;
    EXPECT_EQ(p.base_url, "https://dev.voice.example/v1");
    EXPECT_EQ(p.api_key, "");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(settings().contains("llm_config"));
  EXPECT_TRUE(logs.contains("MURMEX_VOICE_HTTP_BASE_URL"));
  EXPECT_FALSE(logs.contains("sk-MAKER-old"));
  EXPECT_FALSE(logs.contains("t-old"));
}

TEST_F(CloudVoiceModuleTest, SignedInNothingIsClearedSavedOrAnnounced) {
  write_settings("{}");
  start_with(std::make_shared<platform::fake::FakeCredentials>(true), "tok");
  EXPECT_TRUE(emitted("active-models-changed").empty());
  EXPECT_FALSE(settings().contains("active_models"));
  EXPECT_EQ(settings()["cloud_voice_config"]["providers"]["murmex-cloud"]["endpoint"], "https://voice.murmex.app/v1");
}

TEST_F(CloudVoiceModuleTest, SessionStartNeedsASignedInAccount) {
  write_settings("{}");
  start_with(std::make_shared<platform::fake::FakeCredentials>(true), std::nullopt);
  auto refused = build_asr_config_for_ref(handle(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请先登录后再使用语音输入");

  // A sign-in takes effect at the next start of a session.
  handle().state<llm::MurmexAccountState>().set_access_token("tok-2");
  auto built = build_asr_config_for_ref(handle(), std::string("gpt-4o-transcribe"));
  ASSERT_TRUE(built) << built.error();
  const auto& volcano = std::get<kivo_voice_engine::VolcanoAsrConfig>(built->value);
  EXPECT_EQ(volcano.endpoint_url, "wss://voice.murmex.app/proxy/asr/ws?model=volcengine%2Fseed-asr");
  EXPECT_EQ(volcano.bearer_token, "tok-2");
}

}  // namespace
}  // namespace app_lib::cloud_voice
