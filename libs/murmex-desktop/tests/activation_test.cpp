// Activation and the frontmost check over the fake workspace: the Part's edge cases, the
// shim adapter's result codes and the 5 s open wait on the manual clock.
#include "murmex_desktop/activation.h"

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "murmex_desktop/desktop_focus.h"

namespace {

using murmex_desktop::testing::FakeDesktop;
using murmex_desktop::testing::window_of;
using platform::DesktopAppIdentity;
namespace activation = murmex_desktop::activation;

DesktopAppIdentity identity(std::vector<std::string> ids, std::string display = "") {
  return DesktopAppIdentity{.macos_bundle_ids = std::move(ids), .display_name = std::move(display)};
}

// Notes and Terminal are installed; Terminal runs; Safari runs in front.
struct Desktop : FakeDesktop {
  Desktop() {
    workspace->install("com.apple.Notes", {"com.apple.Notes", "Notes", 31});
    workspace->install("com.apple.Terminal", {"com.apple.Terminal", "Terminal", 32});
    workspace->install("com.apple.Safari", {"com.apple.Safari", "Safari", 33});
    workspace->add_running({"com.apple.Terminal", "Terminal", 32});
    workspace->add_running({"com.apple.Safari", "Safari", 33});
    windows->set_windows(std::vector{window_of(33)});
  }
};

struct Case {
  const char* name;
  DesktopAppIdentity target;
  std::string expected;  // the outcome's bundle id, or the error's display text
  bool ok = false;
};

TEST(Activation, ActivateAppTable) {
  const Case cases[] = {
      {"blank identifier with a display name", identity({"  "}, "Notes App"),
       "Desktop app target Notes App has no macOS identity"},
      {"nothing at all", identity({}), "Desktop app target Target app has no macOS identity"},
      {"label is the trimmed identifier", identity({" com.example.Missing "}),
       "com.example.Missing is not installed (com.example.Missing)"},
      {"second identifier installed", identity({"com.example.Missing", "com.apple.Notes"}), "com.apple.Notes", true},
      {"not running yet: opened", identity({"com.apple.Notes"}), "com.apple.Notes", true},
      {"interior NUL", identity({std::string("com.apple\0Notes", 15)}, "Notes"),
       "Failed to activate Notes: bundle id contains an interior NUL: \"com.apple\\0Notes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    auto got = activation::activate_app(d.services(), c.target);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->identity : got.error().message);
    EXPECT_EQ(got ? got->identity : got.error().message, c.expected);
  }
}

TEST(Activation, OpenFailuresAndLookupErrors) {
  Desktop d;
  d.workspace->set_open_result({false, std::nullopt});
  EXPECT_EQ(activation::activate_app(d.services(), identity({"com.apple.Notes"}, "Notes")).error().message,
            "Failed to activate Notes: NSWorkspace could not open application com.apple.Notes");
  d.workspace->set_open_result({false, "The application \"Notes\" could not be launched."});
  EXPECT_EQ(activation::activate_app(d.services(), identity({"com.apple.Notes"}, "Notes")).error().message,
            "Failed to activate Notes: The application \"Notes\" could not be launched.");
  d.workspace->fail_installed_lookup("com.apple.Notes", "NSInternalInconsistencyException: boom");
  EXPECT_EQ(activation::activate_app(d.services(), identity({"com.apple.Notes", "com.apple.Terminal"}, "Notes"))
                .error()
                .message,
            "Failed to activate Notes: NSInternalInconsistencyException: boom")
      << "a failure at the first identifier ends the operation";
  EXPECT_EQ(d.workspace->open_requests().size(), 2u);
}

TEST(Activation, OpenWaitsFiveSecondsThenALateCompletionIsHarmless) {
  Desktop d;
  d.workspace->set_open_mode(platform::fake::FakeWorkspace::OpenMode::Held);
  const auto start = d.clock->now();
  auto s = d.services();
  auto got = d.drive([&s] { return activation::activate_app(s, identity({"com.apple.Notes"}, "Notes")); },
                     std::chrono::milliseconds(500));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Failed to activate Notes: Timed out opening application");
  EXPECT_EQ(d.elapsed_ms(start), std::chrono::milliseconds(5000));
  EXPECT_TRUE(d.workspace->complete_open({true, std::nullopt}));  // nobody waits any more

  // A completion before the limit answers at once.
  std::thread late([&] {
    while (d.clock->pending() == 0) std::this_thread::yield();
    d.clock->advance(std::chrono::milliseconds(4999));
    while (!d.workspace->complete_open({true, std::nullopt})) std::this_thread::yield();
  });
  auto opened = activation::activate_app(s, identity({"com.apple.Notes"}, "Notes"));
  late.join();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->identity, "com.apple.Notes");
}

TEST(Activation, FrontmostMatchesTable) {
  const Case cases[] = {
      {"installed but not running", identity({"com.apple.Notes"}, "Notes"), "Notes is not running (com.apple.Notes)"},
      {"running but another in front", identity({"com.apple.Terminal", "com.example.Missing"}),
       "Frontmost app mismatch: expected com.apple.Terminal | com.example.Missing, got com.apple.Safari"},
      {"second identifier in front", identity({"com.example.Missing", "com.apple.Safari"}), "com.apple.Safari", true},
      {"none installed", identity({"com.example.Missing", "com.example.Other"}, "Thing"),
       "Thing is not installed (com.example.Missing)"},
      {"no identity", identity({""}, "Thing"), "Desktop app target Thing has no macOS identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    auto got = activation::frontmost_matches(d.services(), c.target);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->identity : got.error().message);
    EXPECT_EQ(got ? got->identity : got.error().message, c.expected);
  }
}

TEST(Activation, FrontmostWithoutBundleReadsUnknownAndErrorsPassOn) {
  Desktop d;
  d.windows->set_windows(std::vector{window_of(77)});  // a window of a process without an application
  EXPECT_EQ(activation::frontmost_matches(d.services(), identity({"com.apple.Terminal"})).error().message,
            "Frontmost app mismatch: expected com.apple.Terminal, got unknown");
  d.windows->set_windows(std::vector<platform::WindowListEntry>{});
  EXPECT_EQ(activation::frontmost_matches(d.services(), identity({"com.apple.Terminal"})).error().message,
            "Current frontmost app is unavailable");
  d.windows->set_windows(std::vector{window_of(33)});
  d.workspace->fail_running_list("NSGenericException: list");
  EXPECT_EQ(activation::frontmost_matches(d.services(), identity({"com.apple.Terminal"}, "Terminal")).error().message,
            "Failed to activate Terminal: NSGenericException: list");
}

TEST(Activation, CallBundleShimResultCodes) {
  auto answering = [](std::int32_t code, std::string message) {
    return [code, message](const char*, char* buffer, std::size_t length) {
      std::snprintf(buffer, length, "%s", message.c_str());
      return code;
    };
  };
  EXPECT_EQ(activation::call_bundle_shim("a", answering(1, "")), true);
  EXPECT_EQ(activation::call_bundle_shim("a", answering(0, "")), false);
  EXPECT_EQ(activation::call_bundle_shim("a", answering(-1, "  NSException: bad \xff\n")).error(),
            "NSException: bad \xEF\xBF\xBD");
  EXPECT_EQ(activation::call_bundle_shim("a", answering(7, "")).error(), "unexpected macOS focus shim result: 7");
  // An entry's message is cut to the buffer and stays NUL-terminated.
  Desktop d;
  d.workspace->fail_installed_lookup("com.apple.Notes", std::string(3000, 'x'));
  auto s = d.services();
  auto long_error = activation::call_bundle_shim("com.apple.Notes", [&s](const char* id, char* e, std::size_t n) {
    return activation::murmex_focus_bundle_installed(s, id, e, n);
  });
  EXPECT_EQ(long_error.error(), std::string(activation::kShimErrorBufferSize - 1, 'x'));
  char untouched[4] = "abc";
  EXPECT_EQ(activation::murmex_focus_bundle_installed(s, "", untouched, sizeof untouched), 0);
  EXPECT_EQ(activation::murmex_focus_open_bundle(s, nullptr, untouched, sizeof untouched), 0);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_TRUE(d.workspace->open_requests().empty());
}

TEST(Activation, TargetLabelAndTheLinuxAnswer) {
  EXPECT_EQ(activation::target_label(identity({" com.apple.Notes "})), "com.apple.Notes");
  EXPECT_EQ(activation::target_label(identity({}, " Notes ")), "Notes");
  EXPECT_EQ(activation::target_label(identity({})), "Target app");
  auto linux_focus = murmex_desktop::system_desktop_focus();
  EXPECT_EQ(linux_focus->activate_app(identity({"com.apple.Notes"})).error().message,
            "Desktop app focus is unsupported on Linux");
  EXPECT_TRUE(linux_focus->current_text_selection().error().unsupported);
}

}  // namespace
