#include "app_lib/activity.h"
#include "app_lib/llm/config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/module.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::llm {
namespace {

using kivo_llm::openai::config::ChatProviderKind;

LlmConfig read(std::string_view json) {
  auto value = base::json::parse(json);
  EXPECT_TRUE(value) << value.error();
  auto config = read_llm_config(*value);
  EXPECT_TRUE(config) << config.error();
  return config ? *config : LlmConfig{};
}

std::vector<std::string> ids_of(const LlmConfig& config) {
  std::vector<std::string> ids;
  for (const auto& p : config.providers) ids.push_back(p.id);
  return ids;
}

const LlmProviderProfile& profile(const LlmConfig& config, std::string_view id) {
  for (const auto& p : config.providers) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no profile " << id;
  static const LlmProviderProfile none;
  return none;
}

std::vector<std::string> enabled_of(const LlmConfig& config) {
  std::vector<std::string> out;
  for (const auto& p : config.providers) {
    if (p.enabled) out.push_back(p.id);
  }
  return out;
}

LlmProviderProfile make_profile(std::string id, std::string model = {}, std::string key = {}) {
  LlmProviderProfile p;
  p.id = id;
  p.provider = std::move(id);
  p.model = std::move(model);
  p.api_key = std::move(key);
  return p;
}

const std::vector<std::string> kDefaultIds = {"murmex-cloud", "openai", "deepseek", "volcengine", "google", "ollama"};

TEST(LlmConfigNormalize, DefaultHasSixInactiveProfiles) {
  const LlmConfig config = default_llm_config();
  EXPECT_EQ(ids_of(config), kDefaultIds);
  EXPECT_EQ(config.active_provider_id, "");
  EXPECT_TRUE(enabled_of(config).empty());
  EXPECT_EQ(profile(config, "ollama").model, "ollama/qwen2.5:0.5b");
  EXPECT_EQ(profile(config, "murmex-cloud").base_url, cloud_llm_base_url());
  EXPECT_EQ(read("{}"), config);  // an empty stored value reads as the default
  EXPECT_EQ(normalize_llm_config(config), config);
}

TEST(LlmConfigNormalize, LegacyBlocksFillTheDefaults) {
  const LlmConfig config = read(R"({"openai": {"enabled": true, "api_key": "sk-legacy", "base_url": "",
                                               "model": "my-model", "proxy": " "}})");
  EXPECT_EQ(ids_of(config), kDefaultIds);
  const auto& openai = profile(config, "openai");
  EXPECT_EQ(openai.api_key, "sk-legacy");
  EXPECT_EQ(openai.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(openai.model, "my-model");
  EXPECT_EQ(openai.proxy, "");
  EXPECT_EQ(config.active_provider_id, "openai");
  EXPECT_EQ(enabled_of(config), std::vector<std::string>{"openai"});

  // With profiles present the legacy blocks are not applied.
  const LlmConfig both = read(R"({"providers": [{"id": "deepseek", "enabled": true}],
                                  "openai": {"enabled": true, "api_key": "k", "base_url": "", "model": "", "proxy": ""}})");
  EXPECT_EQ(profile(both, "openai").api_key, "");
  EXPECT_EQ(both.active_provider_id, "deepseek");
}

TEST(LlmConfigNormalize, CanonicalIdsMergeAppendAndDrop) {
  const LlmConfig config = read(R"({"providers": [
      {"id": " Moonshot "},
      {"id": "azure", "baseUrl": "https://first.example", "apiKey": "k1"},
      {"id": "azure_openai", "provider": "AZURE", "apiKey": "k2", "proxy": " http://proxy:1 "},
      {"id": "msedge"},
      {"id": "nobody-knows"},
      {"id": "", "provider": "OpenAI", "model": " gpt-5.4 ", "baseUrl": " https://mirror.example/v1 "}]})");
  std::vector<std::string> expected = kDefaultIds;
  expected.push_back("kimi");
  expected.push_back("azure_openai");
  EXPECT_EQ(ids_of(config), expected);
  EXPECT_EQ(profile(config, "kimi").provider, "kimi");
  const auto& azure = profile(config, "azure_openai");
  EXPECT_EQ(azure.api_key, "k2");  // the later profile wins
  EXPECT_EQ(azure.base_url, "https://first.example");
  EXPECT_EQ(azure.proxy, "http://proxy:1");
  EXPECT_EQ(azure.provider, "azure_openai");
  const auto& openai = profile(config, "openai");
  EXPECT_EQ(openai.model, "openai/gpt-5.4");
  EXPECT_EQ(openai.base_url, "https://mirror.example/v1");
  EXPECT_EQ(normalize_llm_config(config), config);
}

TEST(LlmConfigNormalize, ActiveProfile) {
  struct Case {
    std::string_view name, json, active;
  };
  const Case cases[] = {
      {"exact id stays", R"({"activeProviderId": "google", "providers": [{"id": "google"}]})", "google"},
      {"blank before the id: first enabled",
       R"({"activeProviderId": " openai", "providers": [{"id": "openai"}, {"id": "ollama", "enabled": true}]})",
       "ollama"},
      {"unknown active, nothing enabled", R"({"activeProviderId": "xyz", "providers": [{"id": "openai"}]})", ""},
      {"two enabled, active names neither",
       R"({"activeProviderId": "nobody", "providers": [{"id": "ollama", "enabled": true},
                                                        {"id": "openai", "enabled": true}]})",
       "openai"},  // result order: openai comes before ollama
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LlmConfig config = read(c.json);
    EXPECT_EQ(config.active_provider_id, c.active);
    if (c.active.empty()) {
      EXPECT_TRUE(enabled_of(config).empty());
    } else {
      EXPECT_EQ(enabled_of(config), std::vector<std::string>{std::string(c.active)});
    }
  }
}

TEST(LlmConfigNormalize, UnreadableValues) {
  struct Case {
    std::string_view json, error;
  };
  const Case cases[] = {
      {R"({"providers": [{"provider": "openai"}]})", "missing field `id`"},
      {R"({"ollama": {"enabled": true, "api_key": "", "base_url": "", "model": ""}})", "missing field `proxy`"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto value = base::json::parse(c.json);
    ASSERT_TRUE(value);
    auto config = read_llm_config(*value);
    ASSERT_FALSE(config) << c.json;
    EXPECT_EQ(config.error(), c.error) << c.json;
  }
}

TEST(LlmConfigSelection, StrictProfileAndRecordInfo) {
  const LlmConfig config = default_llm_config();
  EXPECT_EQ(selected_provider_profile_strict(config, "   ").error(), "Polish LLM provider is not selected");
  EXPECT_EQ(selected_provider_profile_strict(config, "DashScope").error(), "LLM provider DashScope is not configured");
  EXPECT_EQ(selected_provider_profile_strict(config, " Gemini ")->id, "google");
  auto info = selected_llm_record_info(config, "OpenAI", " gpt-5.5 ");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->provider, "openai");
  EXPECT_EQ(info->model, "gpt-5.5");
  EXPECT_FALSE(selected_llm_record_info(config, "nobody", "m"));
  EXPECT_EQ(murmex_cloud_default_llm_model(), "murmex-cloud/deepseek-v4-flash");
}

TEST(LlmChatConfig, CloudBranch) {
  LlmConfig config = default_llm_config();
  EXPECT_EQ(murmex_cloud_kivo_llm_config(config, std::nullopt).error(), "请先登录后再使用语音输入");
  EXPECT_EQ(murmex_cloud_kivo_llm_config(config, "  ").error(), "请先登录后再使用语音输入");

  auto cloud = murmex_cloud_kivo_llm_config(config, "token-1");
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_EQ(cloud->endpoint, cloud_llm_base_url());
  EXPECT_EQ(cloud->model, "deepseek/deepseek-v4-flash");
  EXPECT_EQ(cloud->api_key, "token-1");
  EXPECT_EQ(cloud->provider, ChatProviderKind::OpenAiCompatible);
  EXPECT_EQ(cloud->provider_label, "murmex-cloud");
  EXPECT_EQ(cloud->max_tokens, 0u);
  EXPECT_FALSE(cloud->proxy);

  for (auto& p : config.providers) {
    if (p.id == "murmex-cloud") p.base_url = "http://cloud.example";
  }
  EXPECT_EQ(murmex_cloud_kivo_llm_config(config, "token-1").error(),
            "Murmex endpoint must use https, except localhost in debug builds");

  LlmProviderProfile no_model = make_profile("murmex-cloud");
  EXPECT_EQ(kivo_llm_config_from_profile_with_access_token(no_model, "t").error(),
            "Active LLM provider model is not selected");
  EXPECT_EQ(murmex_cloud_kivo_llm_config(LlmConfig{}, "t").error(), "LLM provider murmex-cloud is not configured");
}

TEST(LlmChatConfig, CatalogBranch) {
  LlmProviderProfile ollama = make_profile("ollama", " llama3:8b ");
  auto local = kivo_llm_config_from_profile_with_access_token(ollama, std::nullopt);
  ASSERT_TRUE(local) << local.error();  // no key needed
  EXPECT_EQ(local->model, "llama3:8b");
  EXPECT_EQ(local->endpoint, "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(local->provider, ChatProviderKind::Ollama);
  ollama.base_url = " http://10.0.0.2:11434/api/chat/ ";
  EXPECT_EQ(kivo_llm_config_from_profile_with_access_token(ollama, std::nullopt)->endpoint,
            "http://10.0.0.2:11434/api/chat");

  LlmProviderProfile openai = make_profile("openai", "openai/gpt-5.4");
  EXPECT_EQ(kivo_llm_config_from_profile_with_access_token(openai, std::nullopt).error(),
            "Active LLM provider API key is not set");
  openai.api_key = " sk-1 ";
  openai.proxy = " socks5h://127.0.0.1:1080 ";
  auto chat = kivo_llm_config_from_profile_with_access_token(openai, std::nullopt);
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->endpoint, "https://api.openai.com/v1");
  EXPECT_EQ(chat->model, "gpt-5.4");
  EXPECT_EQ(chat->api_key, "sk-1");
  EXPECT_EQ(chat->provider, ChatProviderKind::OpenAiCompatible);
  EXPECT_EQ(chat->provider_label, "openai");
  EXPECT_EQ(chat->proxy, "socks5h://127.0.0.1:1080");
  EXPECT_EQ(chat->max_tokens, 0u);
  EXPECT_FLOAT_EQ(chat->temperature, 0.7f);

  LlmProviderProfile google = make_profile("google", "google/gemini-2.5-pro", "g");
  auto gemini = kivo_llm_config_from_profile_with_access_token(google, std::nullopt);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->provider, ChatProviderKind::Google);
  EXPECT_FALSE(gemini->provider_label);

  LlmProviderProfile zhipu = make_profile("zhipu", "", "z");
  EXPECT_EQ(kivo_llm_config_from_profile_with_access_token(zhipu, std::nullopt).error(),
            "Provider zhipu does not support LLM chat streaming");
}

TEST(LlmConfigKeys, PagesSeeOnlyWhetherAKeyIsSet) {
  LlmConfig config = read(R"({"providers": [{"id": "openai", "apiKey": "sk-secret"}]})");
  const std::string page = base::json::encode(view_for_pages(config, true));
  EXPECT_EQ(page.find("sk-secret"), std::string::npos);
  const LlmConfigView view = view_for_pages(config, false);
  EXPECT_FALSE(view.api_keys_kept);
  EXPECT_TRUE(view.providers[1].api_key_set);
  EXPECT_EQ(view.providers[1].api_key, kApiKeyMask);
  EXPECT_FALSE(view.providers[0].api_key_set);
  EXPECT_EQ(view.providers[0].api_key, "");

  // The mask keeps the stored key, a blank removes it; anything else replaces it.
  LlmConfig incoming = config;
  incoming.providers[1].api_key = std::string(kApiKeyMask);
  EXPECT_EQ(keep_unchanged_keys(incoming, config).providers[1].api_key, "sk-secret");
  for (const char* blank : {"", "  "}) {
    incoming.providers[1].api_key = blank;
    EXPECT_EQ(keep_unchanged_keys(incoming, config).providers[1].api_key, "") << '"' << blank << '"';
  }
  incoming.providers[1].api_key = "sk-new";
  EXPECT_EQ(keep_unchanged_keys(incoming, config).providers[1].api_key, "sk-new");
}

// The module in a started application with a recording credential store.
class LlmSettingsTest : public testing::AppTest {
 protected:
  void SetUp() override {}

  void start_app(bool keeps = true) {
    credentials = std::make_shared<platform::fake::FakeCredentials>(keeps);
    AppOptions options;
    register_llm_module(options, credentials);
    start(std::move(options));
  }

  [[nodiscard]] std::string settings_text() const {
    std::ifstream in(home.config_dir() / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void write_settings(std::string_view text) const {
    std::filesystem::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "settings.json") << text;
  }

  [[nodiscard]] LlmConfig current() const { return handle().state<LlmConfigState>().get(); }

  std::shared_ptr<platform::fake::FakeCredentials> credentials;
};

TEST_F(LlmSettingsTest, SavesKeysInTheCredentialStoreOnly) {
  start_app();
  auto initial = invoke("get_llm_config");
  ASSERT_TRUE(initial) << initial.error();
  EXPECT_EQ((*initial)["activeProviderId"], "");
  EXPECT_EQ((*initial)["apiKeysKept"], true);
  EXPECT_EQ((*initial)["providers"].size(), 6u);

  auto saved = invoke("set_llm_config",
                      R"({"config": {"activeProviderId": "openai",
                                     "providers": [{"id": "openai", "apiKey": "sk-first", "enabled": true}]}})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["apiKeysStoredIn"], "credential store");
  EXPECT_EQ(base::json::write(*saved).find("sk-first"), std::string::npos);

  EXPECT_EQ(credentials->items().at({std::string(kApiKeyService), "openai"}), "sk-first");
  const std::string file = settings_text();
  EXPECT_NE(file.find("\"llm_config\""), std::string::npos);
  EXPECT_EQ(file.find("sk-first"), std::string::npos);
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-first");
  EXPECT_EQ(current().active_provider_id, "openai");

  auto events = emitted("llm-config-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.find("sk-first"), std::string::npos);
  auto payload = base::json::parse(events[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["providers"][1]["apiKeySet"], true);
  EXPECT_EQ((*payload)["providers"][1]["apiKey"], kApiKeyMask);

  // The page sends back what it was shown: nothing changes, nothing is written or sent.
  auto shown = invoke("get_llm_config");
  ASSERT_TRUE(shown);
  EXPECT_EQ(base::json::write(*shown).find("sk-first"), std::string::npos);
  const auto calls_before = credentials->calls().size();
  auto unchanged = invoke("set_llm_config", R"({"config": )" + base::json::write(*shown) + "}");
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(emitted("llm-config-changed").size(), 1u);
  EXPECT_EQ(credentials->calls().size(), calls_before);

  // The mask with another change keeps the key; a new key replaces it; a blank removes it.
  ASSERT_TRUE(invoke("set_llm_config", std::string(R"({"config": {"activeProviderId": "openai",
      "providers": [{"id": "openai", "apiKey": ")") + std::string(kApiKeyMask) + R"(", "model": "gpt-5.4"}]}})"));
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-first");
  EXPECT_EQ(profile(current(), "openai").model, "openai/gpt-5.4");
  ASSERT_TRUE(invoke("set_llm_config", R"({"config": {"activeProviderId": "openai",
      "providers": [{"id": "openai", "apiKey": "sk-second"}]}})"));
  EXPECT_EQ(credentials->items().at({std::string(kApiKeyService), "openai"}), "sk-second");
  EXPECT_EQ(emitted("llm-config-changed").size(), 3u);
  EXPECT_EQ(settings_text().find("sk-second"), std::string::npos);
  ASSERT_TRUE(invoke("set_llm_config", R"({"config": {"activeProviderId": "openai",
      "providers": [{"id": "openai", "apiKey": ""}]}})"));
  EXPECT_EQ(profile(current(), "openai").api_key, "");
  EXPECT_FALSE(credentials->items().contains({std::string(kApiKeyService), "openai"}));
}

TEST_F(LlmSettingsTest, FailedSavesChangeNothing) {
  start_app();
  const LlmConfig before = current();

  auto unreadable = invoke("set_llm_config", R"({"config": {"providers": [{"provider": "openai"}]}})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "missing field `id`");

  credentials->fail_calls("keychain locked");
  auto refused = invoke("set_llm_config", R"({"config": {"providers": [{"id": "openai", "apiKey": "sk-x"}]}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to store API key for openai: keychain locked");

  EXPECT_EQ(current(), before);
  EXPECT_TRUE(emitted("llm-config-changed").empty());
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));
}

TEST_F(LlmSettingsTest, StartUpTakesKeysFromTheStoreAndMovesKeysOutOfTheFile) {
  write_settings(R"({"theme": "light", "llm_config": {"activeProviderId": "deepseek", "providers": [
      {"id": "openai", "apiKey": "sk-from-file"},
      {"id": "deepseek", "apiKey": "", "enabled": true}]}})");
  credentials = std::make_shared<platform::fake::FakeCredentials>();
  ASSERT_TRUE(credentials->set_secret(kApiKeyService, "deepseek", "sk-from-store"));
  AppOptions options;
  register_llm_module(options, credentials);
  start(std::move(options));

  EXPECT_EQ(current().active_provider_id, "deepseek");
  EXPECT_EQ(profile(current(), "deepseek").api_key, "sk-from-store");
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-from-file");
  EXPECT_EQ(credentials->items().at({std::string(kApiKeyService), "openai"}), "sk-from-file");
  const std::string file = settings_text();
  EXPECT_EQ(file.find("sk-from-file"), std::string::npos);
  EXPECT_NE(file.find("\"theme\""), std::string::npos);  // other keys stay
}

TEST_F(LlmSettingsTest, KeysInTheFileStayThereUntilAStoreKeepsThem) {
  write_settings(R"({"llm_config": {"activeProviderId": "openai", "providers": [
      {"id": "openai", "apiKey": "sk-legacy", "enabled": true},
      {"id": "deepseek", "apiKey": "sk-other"}]}})");
  credentials = std::make_shared<platform::fake::FakeCredentials>(/*keeps_secrets=*/false);
  AppOptions options;
  register_llm_module(options, credentials);
  start(std::move(options));
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-legacy");
  EXPECT_NE(settings_text().find("sk-legacy"), std::string::npos);
  EXPECT_TRUE(credentials->items().empty());

  // A second start finds them again; a save keeps them in the file, a changed key too, and
  // a removed one goes.
  app.reset();
  options = {};
  register_llm_module(options, credentials);
  start(std::move(options));
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-legacy");
  ASSERT_TRUE(invoke("set_llm_config", std::string(R"({"config": {"activeProviderId": "openai", "providers": [
      {"id": "openai", "apiKey": ")") + std::string(kApiKeyMask) + R"(", "model": "gpt-5.4"},
      {"id": "deepseek", "apiKey": "sk-changed"}]}})"));
  std::string file = settings_text();
  EXPECT_NE(file.find("sk-legacy"), std::string::npos);
  EXPECT_NE(file.find("sk-changed"), std::string::npos);
  EXPECT_EQ(file.find("sk-other"), std::string::npos);
  ASSERT_TRUE(invoke("set_llm_config", std::string(R"({"config": {"activeProviderId": "openai", "providers": [
      {"id": "openai", "apiKey": ")") + std::string(kApiKeyMask) + R"("}, {"id": "deepseek", "apiKey": ""}]}})"));
  EXPECT_EQ(settings_text().find("sk-changed"), std::string::npos);
  EXPECT_TRUE(credentials->items().empty());

  // The keyring answers: the key moves into it and out of the file; the pages are told.
  const auto events = emitted("llm-config-changed").size();
  credentials->start_keeping();
  EXPECT_EQ(credentials->items().at({std::string(kApiKeyService), "openai"}), "sk-legacy");
  EXPECT_EQ(settings_text().find("sk-legacy"), std::string::npos);
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-legacy");
  ASSERT_EQ(emitted("llm-config-changed").size(), events + 1);
  EXPECT_NE(emitted("llm-config-changed").back().payload.find("\"apiKeysKept\":true"), std::string::npos);
}

TEST_F(LlmSettingsTest, AKeyringThatAnswersLateGivesTheKeysOfAnEarlierRun) {
  start_app(/*keeps=*/false);
  EXPECT_EQ(profile(current(), "deepseek").api_key, "");
  // What the keyring held from an earlier run, readable once it answers.
  ASSERT_TRUE(credentials->set_secret(kApiKeyService, "deepseek", "sk-in-keyring"));
  credentials->start_keeping();
  EXPECT_EQ(profile(current(), "deepseek").api_key, "sk-in-keyring");
}

TEST_F(LlmSettingsTest, SessionOnlyStoreIsReported) {
  start_app(/*keeps=*/false);
  auto shown = invoke("get_llm_config");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["apiKeysKept"], false);
}

TEST_F(LlmSettingsTest, ANewKeyStaysInThePrivateSettingsFileWhileNoStoreKeepsIt) {
  // A settings file others may read, as an older run or the user left it.
  write_settings(R"({"theme": "light"})");
  std::filesystem::permissions(home.config_dir() / "settings.json", std::filesystem::perms(0644));
  start_app(/*keeps=*/false);
  auto saved = invoke("set_llm_config", R"({"config": {"activeProviderId": "openai",
      "providers": [{"id": "openai", "apiKey": "sk-typed", "enabled": true}]}})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["apiKeysStoredIn"], "settings.json");
  EXPECT_EQ((*saved)["providers"][1]["apiKeySet"], true);
  EXPECT_NE(settings_text().find("sk-typed"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(home.config_dir() / "settings.json").permissions(), std::filesystem::perms(0600));
  EXPECT_TRUE(credentials->items().empty());
  auto services = invoke("get_startup_services");
  ASSERT_TRUE(services) << services.error();
  bool entry = false;
  for (const auto& service : *services) {
    if (service["id"] != "llm_api_keys") continue;
    entry = true;
    EXPECT_EQ(service["status"], "deferred");
    EXPECT_NE(service["message"].get<std::string>().find("1 API key(s) stay in settings.json"), std::string::npos);
  }
  EXPECT_TRUE(entry) << base::json::write(*services);

  // The next run, with a store that again forgets, finds it; once a store keeps secrets
  // it moves there.
  app.reset();
  credentials = std::make_shared<platform::fake::FakeCredentials>(/*keeps_secrets=*/false);
  AppOptions options;
  register_llm_module(options, credentials);
  start(std::move(options));
  EXPECT_EQ(profile(current(), "openai").api_key, "sk-typed");
  credentials->start_keeping();
  EXPECT_EQ(credentials->items().at({std::string(kApiKeyService), "openai"}), "sk-typed");
  EXPECT_EQ(settings_text().find("sk-typed"), std::string::npos);
}

TEST_F(LlmSettingsTest, AProfileLeftOutOfTheListKeepsItsKey) {
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "store keeps secrets" : "keys in the file");
    app.reset();
    std::filesystem::remove_all(home.config_dir());
    start_app(keeps);
    ASSERT_TRUE(invoke("set_llm_config", R"({"config": {"activeProviderId": "openai", "providers": [
        {"id": "openai", "apiKey": "sk-open"}, {"id": "deepseek", "apiKey": "sk-deep"}]}})"));
    // Only openai is sent: deepseek's key stays, in memory and where it is kept.
    ASSERT_TRUE(invoke("set_llm_config", R"({"config": {"activeProviderId": "openai", "providers": [
        {"id": "openai", "apiKey": "sk-open-2"}]}})"));
    EXPECT_EQ(profile(current(), "deepseek").api_key, "sk-deep");
    EXPECT_EQ(profile(current(), "openai").api_key, "sk-open-2");
    if (keeps) {
      EXPECT_EQ(credentials->items().at({std::string(kApiKeyService), "deepseek"}), "sk-deep");
    } else {
      EXPECT_NE(settings_text().find("sk-deep"), std::string::npos);
    }
    // A legacy block names its profile only.
    ASSERT_TRUE(invoke("set_llm_config", R"({"config": {"openai": {"enabled": true, "api_key": "sk-legacy",
        "base_url": "", "model": "", "proxy": ""}}})"));
    EXPECT_EQ(profile(current(), "deepseek").api_key, "sk-deep");
    EXPECT_EQ(profile(current(), "openai").api_key, "sk-legacy");
    // Sent with an empty key, it loses it.
    ASSERT_TRUE(invoke("set_llm_config", R"({"config": {"providers": [{"id": " DeepSeek ", "apiKey": ""}]}})"));
    EXPECT_EQ(profile(current(), "deepseek").api_key, "");
    EXPECT_EQ(profile(current(), "openai").api_key, "sk-legacy");
    EXPECT_FALSE(credentials->items().contains({std::string(kApiKeyService), "deepseek"}));
    EXPECT_EQ(settings_text().find("sk-deep"), std::string::npos);
  }
}

TEST_F(LlmSettingsTest, UnreadableStoredValueGivesTheDefault) {
  write_settings(R"({"llm_config": {"providers": [{"apiKey": "x"}]}})");
  start_app();
  EXPECT_EQ(current(), default_llm_config());
}

}  // namespace
}  // namespace app_lib::llm
