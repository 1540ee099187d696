// JSON forms of the focused-app and delivery-profile records and the copy from the
// desktop layer's focused app.
#include "app_lib/voice_surface/profile_context.h"

#include <gtest/gtest.h>

#include "platform/desktop_focus.h"

namespace app_lib::voice_surface {
namespace {

TEST(ProfileContext, WireFormsKeepKeyOrderAndLeaveOutAbsentOptionals) {
  const DeliveryProfileContext with_key{"smart", "Smart", DeliveryProfilePlanKind::SystemSmartKey, "k1", "hint"};
  EXPECT_EQ(base::json::encode(with_key),
            R"({"id":"smart","label":"Smart","prompt_hint":"hint","plan_kind":"system_smart_key","system_smart_key_id":"k1"})");
  const DeliveryProfileContext notes{"apple_notes", "Apple Notes", DeliveryProfilePlanKind::AppleNotesNative, {}, "h"};
  EXPECT_EQ(base::json::encode(notes),
            R"({"id":"apple_notes","label":"Apple Notes","prompt_hint":"h","plan_kind":"apple_notes_native"})");

  EXPECT_EQ(base::json::encode(FocusedAppProfileContext{}),
            R"({"platform_identity":null,"display_name":null,"executable_path":null})");
  EXPECT_EQ(base::json::encode(FocusedAppProfileContext{"com.apple.Notes", "Notes", 42u, "/A/Notes"}),
            R"({"platform_identity":"com.apple.Notes","display_name":"Notes","process_id":42,"executable_path":"/A/Notes"})");

  auto back = base::json::decode<DeliveryProfileContext>(base::json::encode(with_key));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, with_key);
}

TEST(ProfileContext, FromCopiesTheFocusedAppIdentity) {
  const platform::FocusedApp app{"macOS", "com.apple.Notes", "/System/Notes.app", "Notes", 7u};
  EXPECT_EQ(FocusedAppProfileContext::from(app),
            (FocusedAppProfileContext{"com.apple.Notes", "Notes", 7u, "/System/Notes.app"}));
}

}  // namespace
}  // namespace app_lib::voice_surface
