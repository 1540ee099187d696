// The accessibility bus backend where no window is needed: the role table for the roles
// GTK windows do not show, a session without an accessibility bus, and a bus that never
// answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "accessibility_bus_fixture.h"
#include "atspi/roles.h"
#include "platform/accessibility.h"

namespace platform::atspi {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t bit(State s) { return std::uint64_t{1} << static_cast<unsigned>(s); }
constexpr std::uint64_t kEditable = bit(State::editable);

TEST(AccessibilityRoles, MapsRoleNamesAndStatesToTheFocusVocabulary) {
  struct Case {
    std::string_view role_name;
    std::uint64_t states;
    MappedRole mapped;
    bool settable;
  };
  const Case cases[] = {
      {"text", kEditable | bit(State::single_line), {"AXTextField"}, true},
      {"entry", kEditable, {"AXTextField"}, true},
      {"text", kEditable | bit(State::multi_line), {"AXTextArea"}, true},
      {"text", bit(State::multi_line), {"AXStaticText"}, false},  // a read-only text view
      {"text", kEditable | bit(State::read_only), {"AXStaticText"}, false},
      {"spin button", kEditable, {"AXTextField"}, true},
      {"password text", kEditable, {"AXTextField", "AXSecureTextField"}, false},
      {"terminal", 0, {"AXTextArea"}, false},
      {"paragraph", kEditable, {"AXTextArea"}, true},
      {"document web", kEditable, {"AXTextArea"}, true},
      {"document web", 0, {"AXWebArea"}, false},
      {"combo box", kEditable, {"AXComboBox"}, true},
      {"combo box", 0, {"AXPopUpButton"}, false},
      {"frame", bit(State::active), {"AXWindow", "AXStandardWindow"}, false},
      {"dialog", 0, {"AXWindow", "AXDialog"}, false},
      {"push button", 0, {"AXButton"}, false},
      {"heading", 0, {"AXUnknown"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role_name) + " states " + std::to_string(c.states));
    EXPECT_EQ(map_role(c.role_name, c.states), c.mapped);
    EXPECT_EQ(value_settable(c.role_name, c.states, true), c.settable);
  }
  EXPECT_FALSE(value_settable("text", kEditable, false)) << "no EditableText interface, no settable value";
}

// Every question of `a11y` fails within `bound` (and a little for the thread hops).
void expect_every_question_fails_within(Accessibility& a11y, std::chrono::milliseconds bound, std::string_view text) {
  for (int round = 0; round < 2; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto copied = a11y.copy_focused_element();
    auto front = a11y.frontmost_application();
    auto served = a11y.availability();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(copied);
    ASSERT_FALSE(front);
    ASSERT_FALSE(served);
    EXPECT_TRUE(copied.error().starts_with("Accessibility is unavailable: ")) << copied.error();
    EXPECT_NE(copied.error().find(text), std::string::npos) << copied.error();
    EXPECT_EQ(front.error(), copied.error());
    EXPECT_LT(took, 3 * bound + 200ms) << "round " << round;
  }
}

TEST(AccessibilityBus, WithoutASessionBusOrWithoutTheServiceEveryQuestionFailsAtOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmex-bus", 1);
  auto none = open_accessibility_bus({.bound = 300ms});
  expect_every_question_fails_within(*none, 300ms, "session bus");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(AccessibilityBus, ABusThatNeverAnswersFailsEachQuestionWithinItsBound) {
  auto wedged = testing::WedgedAccessibilityBus::start();
  if (!wedged) {
    if (testing::skip_without_accessibility()) GTEST_SKIP() << wedged.error();
    FAIL() << wedged.error();
  }
  auto a11y = open_accessibility_bus({.bound = 300ms, .retry_after = 2000ms});
  const auto started = std::chrono::steady_clock::now();
  auto first = a11y->copy_focused_element();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + 200ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Accessibility is unavailable: the accessibility bus did not answer within 300 ms");
  // Taken as wedged: the questions that follow fail at once.
  expect_every_question_fails_within(*a11y, 10ms, "did not answer");
}

}  // namespace
}  // namespace platform::atspi
