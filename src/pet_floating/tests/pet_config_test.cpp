// Storing a pet configuration: normalised, the pet window placed, the change announced to
// the windows and, when the event bus exists, to its WebSocket clients; a failed write
// changes nothing.
#include "app_lib/pet_floating/pet_config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/pet_floating/config.h"
#include "app_lib/transport/event_bus.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::pet_floating {
namespace {

class PetConfigTest : public app_lib::testing::AppTest {};

TEST_F(PetConfigTest, SetConfigPlacesThePetAndAnnouncesTheChange) {
  base::log::testing::CaptureSink logs;
  PetFloatingConfig asked = default_config();
  asked.enabled = false;
  asked.position = "top_left";
  auto stored = set_config(handle(), asked);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->enabled);  // normalisation
  EXPECT_EQ(get_config(handle()), *stored);
  auto pet = windows->state("companion");
  ASSERT_TRUE(pet);
  EXPECT_TRUE(pet->visible);
  EXPECT_EQ(pet->position, (platform::PhysicalPosition{0, 25}));  // the fake display's work area
  auto events = emitted(kConfigChangedEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].target, "companion");
  EXPECT_EQ(events[0].payload, base::json::encode(*stored));
  EXPECT_TRUE(logs.contains("[MurmexPet] cannot broadcast Pet config reason=missing_event_bus"));

  auto client = transport::event_bus(handle())->ws().register_client({.client_id = "ws"});
  asked.render_engine = "circle_menu";
  ASSERT_TRUE(set_config(handle(), asked));
  EXPECT_TRUE(logs.contains("[MurmexPet] broadcasting Pet config ws_clients=1 enabled=true render_engine=circle_menu "
                            "active_pet_id=circle_menu"));
  auto message = client.try_recv();
  ASSERT_TRUE(message);
  auto* event = std::get_if<protocol::JsonRpcEvent>(&message->payload);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "pet.config_changed");
  EXPECT_EQ(base::json::write(event->params),
            R"({"activePetId":"circle_menu","circleMenuItems":[{"id":"agent","label":"Activity","icon":"bot"},)"
            R"({"id":"voice","label":"Voice","icon":"mic"},{"id":"actions","label":"Actions","icon":"sparkles"},)"
            R"({"id":"settings","label":"Settings","icon":"settings-2"}],"enabled":true,"pixelCompanion":"cube",)"
            R"("renderEngine":"circle_menu","spritesheetCompanion":"","videoCompanion":"milo"})");
}

TEST(PetConfigPayload, TheActivePetFollowsTheRenderEngine) {
  PetFloatingConfig config = default_config();
  config.video_companion = "milo";
  config.spritesheet_companion = "";
  for (const auto& [engine, id] : {std::pair{"video", "milo"}, std::pair{"spritesheet", ""},
                                   std::pair{"circle_menu", "circle_menu"}, std::pair{"pixel", "cube"}}) {
    config.render_engine = engine;
    EXPECT_EQ(pet_config_payload(config)["activePetId"], id) << engine;
  }
}

TEST_F(PetConfigTest, AConfigurationThatCannotBeStoredChangesNothing) {
  std::filesystem::create_directories(home.config_dir() / "settings.json");
  const auto before = get_config(handle());
  auto asked = default_config();
  asked.position = "top_left";
  auto stored = set_config(handle(), asked);
  ASSERT_FALSE(stored);
  EXPECT_EQ(get_config(handle()), before);
  EXPECT_FALSE(windows->exists("companion"));
  EXPECT_TRUE(emitted(kConfigChangedEvent).empty());
}

}  // namespace
}  // namespace app_lib::pet_floating
