// The shipped `murmex` on an Xvfb server under openbox: its monitors as RandR and the
// window manager give them, and the pet window placed on them (following the cursor, and
// at a manual position, kept inside the work area).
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

class UnderXvfb : public ::testing::Test {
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
  std::unique_ptr<Murmex> start(const std::string& pet_config) {
    auto m = std::make_unique<Murmex>(std::map<std::string, std::string>{{"DISPLAY", xvfb->display()}},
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

  std::unique_ptr<platform::x11::testing::Xvfb> xvfb;
  std::optional<base::process::Child> wm;
};

TEST_F(UnderXvfb, TheOutputIsListedWithItsWorkAreaAndThePetFollowsThePlacementRules) {
  auto m = start(R"({"enabled":true,"position":"bottom_right","displayMode":"follow_cursor"})");
  Page main;
  main.connect(*m, "main", m->token);
  ASSERT_EQ(main.next(), Value({{"connected", true}}));
  main.call(1, "list_pet_floating_monitors", Value::object());
  auto listed = main.answer(1);
  ASSERT_TRUE(is(listed, "ok")) << (listed ? listed->dump() : "none");
  const Value& monitors = (*listed)["ok"];
  ASSERT_EQ(monitors.size(), 1u) << monitors.dump();
  const Value& monitor = monitors[0];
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

}  // namespace
}  // namespace app_lib::window_host::test
