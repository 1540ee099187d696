// The settings, system and pet procedures through the RPC protocol over real HTTP.
#include <gtest/gtest.h>

#include "app_lib/pet_floating/pet_config.h"
#include "app_lib/settings_store.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using testing::LocalApiTest;

TEST_F(LocalApiTest, OnboardingMarkersRoundTrip) {
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/getOnboardingStep")), nullptr);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/getOnboardingCompleted")), nullptr);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/setOnboardingStep", R"({"json":{"step":3}})")), 3);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/getOnboardingStep")), 3);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/setOnboardingCompleted", R"({"json":{"completed":true}})")), true);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/resetOnboardingCompleted")), false);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/getOnboardingStep")), 0);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/getOnboardingCompleted")), false);

  // A stored value of another type reads as null.
  ASSERT_TRUE(settings_store::save_config_value(handle(), "onboarding_step", 300));
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/getOnboardingStep")), nullptr);
}

TEST_F(LocalApiTest, InputsThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/rpc/appSettings/setOnboardingStep", R"({"json":{"step":256}})"},
           {"/rpc/appSettings/setOnboardingStep", R"({"json":{"step":-1}})"},
           {"/rpc/appSettings/setOnboardingCompleted", R"({"json":{"completed":"yes"}})"},
           {"/rpc/appSettings/setOnboardingCompleted", R"({"json":{}})"},
           {"/rpc/appSettings/setPreferredAudioInput", R"({"json":{"type":"usb"}})"},
       }) {
    auto r = post(path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(rpc_json(r)["message"].get<std::string>().rfind("Bad request: ", 0), 0u) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));
}

TEST_F(LocalApiTest, SettingsSettersGoThroughTheirOwners) {
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/setTheme", R"({"json":{"theme":"neon"}})")), "dark");
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/setSidebarVisibility", R"({"json":{"showDevices":false,"showPet":true}})")),
            base::json::parse(R"({"showDevices":false,"showPet":true})").value());
  EXPECT_EQ(rpc_json(request("GET", "/rpc/appSettings/getSidebarVisibility"))["showDevices"], false);
  EXPECT_EQ(rpc_json(post("/rpc/appSettings/setPreferredAudioInput", R"({"json":{"type":"automatic"}})")),
            base::json::parse(R"({"type":"automatic"})").value());
}

TEST_F(LocalApiTest, PetConfigIsNormalisedStoredAndAnnounced) {
  auto initial = rpc_json(post("/rpc/pet/getConfig"));
  EXPECT_EQ(initial["circleMenuItems"].size(), 4u);
  auto stored = rpc_json(post("/rpc/pet/setConfig",
                              R"({"json":{"enabled":false,"position":"middle","render_engine":"video",)"
                              R"("displayMode":"manual_position","manual_position":{"x":4,"y":-2},"anchorOffset":3.5,)"
                              R"("circleMenuItems":[{"id":" ","label":"L","icon":""}]}})"));
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["position"], "bottom_right");
  EXPECT_EQ(stored["renderEngine"], "video");
  EXPECT_EQ(stored["displayMode"], "manual_position");
  EXPECT_EQ(stored["manualPosition"], base::json::parse(R"({"x":4,"y":-2})").value());
  EXPECT_EQ(stored["anchorOffset"], 1.0);
  EXPECT_EQ(stored["circleMenuItems"], base::json::parse(R"([{"id":"item-1","label":"L","icon":"wand"}])").value());
  EXPECT_EQ(rpc_json(post("/rpc/pet/getConfig")), stored);
  auto saved = settings_store::load_config_value<pet_floating::PetFloatingConfig>(handle(), pet_floating::kConfigKey);
  ASSERT_TRUE(saved);
  EXPECT_EQ(base::json::encode_value(*saved), stored);
  EXPECT_EQ(emitted("pet-floating-config-changed").size(), 2u);  // every window, then the companion set_config placed

  auto refused = post("/rpc/pet/setConfig", R"({"json":{"position":"top_left"}})");
  EXPECT_EQ(refused.status, 400);  // `enabled` is required
}

}  // namespace
}  // namespace app_lib::local_api
