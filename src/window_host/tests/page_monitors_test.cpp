// The shipped `murmex` on an Xvfb server under openbox, and on an Xorg server with two
// outputs: its monitors as RandR and the window manager give them, and the pet window
// placed on them (following the cursor, also to the other monitor, and at a manual
// position, kept inside the work area).
#include "page_host_fixture.h"
#include "xvfb_fixture.h"

namespace app_lib::window_host::test {
namespace {

// The companion window's last position and size as its page was told them.
struct Placement {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

void follow(Placement& at, const Value& v) {
  const std::string change = v.value("window", "");
  if (change == "state") {
    at = {v["position"]["x"], v["position"]["y"], v["size"]["width"], v["size"]["height"]};
  } else if (change == "position" || change == "centred") {
    at.x = v["x"];
    at.y = v["y"];
  } else if (change == "size" || change == "logical_size") {
    at.width = v["width"].get<double>();
    at.height = v["height"].get<double>();
  } else if (change == "native_frame") {
    at = {v["position"]["x"], v["position"]["y"], v["size"]["width"], v["size"]["height"]};
  }
}

// The shipped program on an X server of the test's, and the companion page's placement.
class OnAnXServer : public ::testing::Test {
 protected:
  std::unique_ptr<Murmex> start(const std::string& display, const std::string& pet_config) {
    auto m = std::make_unique<Murmex>(std::map<std::string, std::string>{{"DISPLAY", display}},
                                      [&](const fs::path& home) {
                                        const fs::path dir = home / ".config" / "com.murmex.app";
                                        fs::create_directories(dir);
                                        std::ofstream(dir / "settings.json")
                                            << R"({"pet_floating_config":)" << pet_config << "}";
                                      });
    return m;
  }
  // The page of "companion" once the pet has been placed and shown.
  Placement placed(Murmex& m, Page& page) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      page.connect(m, "companion", m.token);
      auto opened = page.next();
      if (is(opened, "connected")) break;
      std::this_thread::sleep_for(100ms);
    }
    Placement at;
    bool shown = false;
    // The pet settles within a moment of its first show.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = page.next(200ms);
      if (!line) {
        if (shown) break;
        continue;
      }
      follow(at, *line);
      if (line->value("window", "") == "shown" || (line->value("window", "") == "state" && (*line)["visible"] == true)) {
        shown = true;
      }
    }
    EXPECT_TRUE(shown);
    return at;
  }
  // The monitors the program lists, through a "main" page.
  Value monitors(Murmex& m) {
    Page main;
    main.connect(m, "main", m.token);
    EXPECT_EQ(main.next(), Value({{"connected", true}}));
    main.call(1, "list_pet_floating_monitors", Value::object());
    auto listed = main.answer(1);
    EXPECT_TRUE(is(listed, "ok")) << (listed ? listed->dump() : "none");
    return is(listed, "ok") ? (*listed)["ok"] : Value::array();
  }
};

class UnderXvfb : public OnAnXServer {
 protected:
  void SetUp() override {
    auto server = platform::x11::testing::Xvfb::start();
    if (!server && platform::x11::testing::skip_without_xvfb()) GTEST_SKIP() << server.error();
    ASSERT_TRUE(server) << server.error();
    xvfb = std::move(*server);
    base::process::Command command{.program = "/usr/bin/openbox"};
    command.env = base::process::Environment::clean();
    command.env.set("DISPLAY", xvfb->display()).set("HOME", ::testing::TempDir());
    auto started = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    ASSERT_TRUE(started) << started.error();
    wm.emplace(std::move(*started));
    std::this_thread::sleep_for(500ms);  // openbox takes the screen and publishes its work area
  }
  void TearDown() override {
    if (wm) (void)wm->kill();
  }
  std::unique_ptr<Murmex> start(const std::string& pet_config) { return OnAnXServer::start(xvfb->display(), pet_config); }

  std::unique_ptr<platform::x11::testing::Xvfb> xvfb;
  std::optional<base::process::Child> wm;
};

TEST_F(UnderXvfb, TheOutputIsListedWithItsWorkAreaAndThePetFollowsThePlacementRules) {
  auto m = start(R"({"enabled":true,"position":"bottom_right","displayMode":"follow_cursor"})");
  const Value listed = monitors(*m);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const Value& monitor = listed[0];
  EXPECT_EQ(monitor["isPrimary"], true);
  EXPECT_EQ(monitor["scaleFactor"], 1.0);
  const Value& area = monitor["workArea"];
  // openbox reserves nothing: the work area is the whole of Xvfb's screen.
  EXPECT_EQ(area["x"], 0);
  EXPECT_EQ(area["y"], 0);
  const std::int64_t right = area["width"].get<std::int64_t>(), bottom = area["height"].get<std::int64_t>();
  EXPECT_GT(right, 0);

  // Follow-cursor in the bottom-right corner: flush against the work area's corner.
  Page companion;
  const Placement corner = placed(*m, companion);
  EXPECT_GT(corner.width, 0);
  EXPECT_EQ(corner.x, right - corner.width);
  EXPECT_EQ(corner.y, bottom - corner.height);

  // Manual positions, top-left anchored: kept as saved inside the work area, clamped
  // into it outside.
  struct Case {
    std::int64_t mx, my;
    bool inside;
  };
  for (const Case c : {Case{100, 200, true}, Case{99999, -50, false}}) {
    SCOPED_TRACE(c.mx);
    auto manual = start(R"({"enabled":true,"position":"top_left","displayMode":"manual_position","manualPosition":{"x":)" +
                        std::to_string(c.mx) + R"(,"y":)" + std::to_string(c.my) + "}}");
    Page page;
    const Placement at = placed(*manual, page);
    if (c.inside) {
      EXPECT_EQ(at.x, c.mx);
      EXPECT_EQ(at.y, c.my);
    } else {
      EXPECT_EQ(at.x, right - at.width);
      EXPECT_EQ(at.y, 0);
    }
  }
}

// Two RandR outputs of different heights side by side, on an X server of the dummy video
// driver (Xvfb has one output): both are listed with their own work areas, and the
// follow-cursor pet sits in the bottom-right corner of the monitor the pointer is on, then
// follows the pointer to the other one.
TEST_F(OnAnXServer, ThePetFollowsThePointerFromOneMonitorToTheOther) {
  auto server = platform::x11::testing::XorgDummy::start();
  if (!server && platform::x11::testing::skip_without_xvfb()) GTEST_SKIP() << server.error();
  ASSERT_TRUE(server) << server.error();
  auto& x = **server;
  ASSERT_TRUE(x.set_output(0, 1600, 1200, 0, 0));
  ASSERT_TRUE(x.set_output(1, 1280, 1024, 1600, 0));
  auto pointer = platform::x11::testing::Keyboard::open(x.display());
  ASSERT_TRUE(pointer) << pointer.error();
  (*pointer)->pointer_to(2000, 500);

  auto m = start(x.display(), R"({"enabled":true,"position":"bottom_right","displayMode":"follow_cursor"})");
  const Value listed = monitors(*m);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["workArea"], Value({{"x", 0}, {"y", 0}, {"width", 1600}, {"height", 1200}}));
  EXPECT_EQ(listed[0]["isPrimary"], true);
  EXPECT_EQ(listed[1]["workArea"], Value({{"x", 1600}, {"y", 0}, {"width", 1280}, {"height", 1024}}));

  Page companion;
  Placement at = placed(*m, companion);
  ASSERT_GT(at.width, 0);
  EXPECT_EQ(at.x, 1600 + 1280 - at.width);
  EXPECT_EQ(at.y, 1024 - at.height);

  // The display watcher moves it to the first monitor's corner.
  (*pointer)->pointer_to(100, 100);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(at.x == 1600 - at.width && at.y == 1200 - at.height) && std::chrono::steady_clock::now() < deadline) {
    if (auto line = companion.next(200ms)) follow(at, *line);
  }
  EXPECT_EQ(at.x, 1600 - at.width);
  EXPECT_EQ(at.y, 1200 - at.height);
}

}  // namespace
}  // namespace app_lib::window_host::test
