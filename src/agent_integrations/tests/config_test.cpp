// The integration switches over a real settings file: key normalisers, the merge with
// the catalogue, flags derived from surfaces, unusable records, queries and the
// terminal switch.
#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/settings_store.h"

namespace app_lib::agent_integrations {
namespace {

using Value = base::json::Value;

TEST(IntegrationKeys, NormaliseTrimmedAndCaseFolded) {
  struct Case {
    std::string text;
    std::optional<std::string> provider, surface, terminal;
  };
  const Case cases[] = {
      {" Codex ", "codex", std::nullopt, std::nullopt},
      {"Claude", "claude-code", std::nullopt, std::nullopt},
      {"CLAUDECODE", "claude-code", std::nullopt, std::nullopt},
      {"claude-code", "claude-code", std::nullopt, std::nullopt},
      {"claude_code", std::nullopt, std::nullopt, std::nullopt},
      {" CLI", std::nullopt, "cli", std::nullopt},
      {"Desktop ", std::nullopt, "desktop", std::nullopt},
      {" ITerm2 ", std::nullopt, std::nullopt, "iterm2"},
      {"WezTerm", std::nullopt, std::nullopt, "wezterm"},
      {"kitty", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_provider(c.text), c.provider);
    EXPECT_EQ(normalize_surface(c.text), c.surface);
    EXPECT_EQ(normalize_terminal_integration_id(c.text), c.terminal);
  }
  EXPECT_EQ(terminal_integration_display_name(" ITerm2 "), "iTerm2");
  EXPECT_EQ(terminal_integration_display_name("kitty"), std::nullopt);
}

TEST(NormalizeConfig, MergesStoredFlagsIntoTheCatalogue) {
  struct Case {
    const char* name;
    const char* stored;
    // Enabled entries after normalisation, as "provider", "provider/surface", "terminal".
    std::vector<std::string> enabled;
    std::size_t providers = 2, surfaces = 4, terminals = 4;
  };
  const Case cases[] = {
      {"legacy record: an enabled provider enables its CLI only",
       R"({"providers":[{"provider":"Claude","displayName":"x","enabled":true,"description":"y"}]})",
       {"claude-code", "claude-code/cli"}},
      {"a provider stored on with every surface off reads off",
       R"({"providers":[{"provider":"codex","displayName":"x","enabled":true,"description":"y"}],
           "surfaces":[{"provider":"codex","surface":"cli","displayName":"","enabled":false,"description":""}]})",
       {}},
      {"surfaces decide; unknown surface and terminal entries go",
       R"({"providers":[],
           "surfaces":[{"provider":"CODEX","surface":"Desktop","displayName":"","enabled":true,"description":""},
                       {"provider":"opencode","surface":"cli","displayName":"","enabled":true,"description":""},
                       {"provider":"codex","surface":"web","displayName":"","enabled":true,"description":""}],
           "terminalIntegrations":[{"integrationId":"kitty","displayName":"","enabled":true,"description":""},
                                   {"integrationId":" TMUX","displayName":"","enabled":true,"description":""}]})",
       {"codex", "codex/desktop", "tmux"}},
      {"a duplicate provider entry stays as stored beside the first",
       R"({"providers":[{"provider":"claude","displayName":"a","enabled":false,"description":"b"},
                        {"provider":"Claude","displayName":"c","enabled":true,"description":"d"}]})",
       {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = base::json::decode<AgentProviderIntegrationConfig>(c.stored);
    ASSERT_TRUE(stored) << stored.error();
    const auto config = normalize_config(*stored);
    EXPECT_EQ(config.providers.size(), c.providers);
    EXPECT_EQ(config.surfaces.size(), c.surfaces);
    EXPECT_EQ(config.terminal_integrations.size(), c.terminals);
    std::vector<std::string> enabled;
    for (const auto& p : config.providers) {
      if (p.enabled) enabled.push_back(p.provider);
    }
    for (const auto& s : config.surfaces) {
      if (s.enabled) enabled.push_back(s.provider + "/" + s.surface);
    }
    for (const auto& t : config.terminal_integrations) {
      if (t.enabled) enabled.push_back(t.integration_id);
    }
    EXPECT_EQ(enabled, c.enabled);
    // Names always come from the catalogue.
    for (const auto& p : config.providers) {
      if (p.provider == "claude-code" && p.display_name == "Claude Code") {
        EXPECT_EQ(p.description, "Enable Claude Code hook-driven companion activity.");
      }
    }
    EXPECT_EQ(normalize_config(config), config);  // normalising twice changes nothing
  }
}

class IntegrationSettingsTest : public testing::AppTest {
 protected:
  void store(const std::string& text) {
    auto value = base::json::parse(text);
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(settings_store::save_config_json(handle(), kConfigKey, *value));
  }
};

TEST_F(IntegrationSettingsTest, NothingOrSomethingUnusableStoredReadsAsTheDefaults) {
  EXPECT_EQ(load_config(handle()), default_config());
  EXPECT_FALSE(is_provider_enabled(handle(), "codex"));
  // An element without its description spoils the whole value.
  store(R"({"providers":[{"provider":"codex","displayName":"Codex","enabled":true}],
            "surfaces":[{"provider":"codex","surface":"cli","displayName":"","enabled":true,"description":""}]})");
  EXPECT_EQ(load_config(handle()), default_config());
  EXPECT_FALSE(is_surface_enabled(handle(), "codex", "cli"));
}

TEST_F(IntegrationSettingsTest, QueriesReadTheSavedRecordAfresh) {
  auto config = default_config();
  config.surfaces[0].enabled = true;  // claude-code / cli
  ASSERT_TRUE(save_config(handle(), config));
  EXPECT_FALSE(config.providers[0].enabled);  // the caller's record is not changed
  EXPECT_TRUE(is_provider_enabled(handle(), " Claude "));
  EXPECT_TRUE(is_surface_enabled(handle(), " Claude ", "CLI"));
  EXPECT_FALSE(is_surface_enabled(handle(), "claude", "desktop"));
  EXPECT_FALSE(is_provider_enabled(handle(), "codex"));
  EXPECT_FALSE(is_provider_enabled(handle(), "hermes"));
  // The saved form is the normalised one.
  auto saved = settings_store::load_config_json(handle(), kConfigKey);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["providers"][0]["enabled"], true);
}

TEST_F(IntegrationSettingsTest, TerminalSwitchSavesKnownIdsOnly) {
  auto changed = set_terminal_api_integration_enabled(handle(), "WezTerm", true);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->terminal_integrations.size(), 4u);
  EXPECT_TRUE(changed->terminal_integrations[3].enabled);
  EXPECT_TRUE(is_terminal_integration_enabled(handle(), " wezterm"));
  EXPECT_FALSE(is_terminal_integration_enabled(handle(), "tmux"));

  auto refused = set_terminal_api_integration_enabled(handle(), " Kitty", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported terminal API integration:  Kitty");
  EXPECT_EQ(load_config(handle()), *changed);
}

}  // namespace
}  // namespace app_lib::agent_integrations
