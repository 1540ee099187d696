// The shipped `murmex` on an Xvfb with the default keymap, which gives the keyboard's F13
// to F20 (key codes 191 to 198) XF86 keysyms: the voice shortcut on F13 fires from key
// 191, and a Smart Key on F14 whose keyflow wakes an application starts that program from
// its desktop entry clean: no signal blocked or ignored, none of the program's descriptors
// but 0 to 2, the descriptor limit `murmex` was started with, and a SIGTERM ends it.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "../../window_host/tests/page_host_fixture.h"
#include "base/text.h"
#include "xvfb_fixture.h"

namespace app_lib::keyflows::test {
namespace {

using window_host::test::Murmex;
namespace fs = std::filesystem;
namespace xt = ::platform::x11::testing;
using namespace std::chrono_literals;

std::string status_field(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::string(base::text::trim(std::string_view(line).substr(key.size() + 1)));
  }
  return "";
}

bool ended(int pid) {
  const std::string state = status_field(pid, "State");
  return state.empty() || state.starts_with("Z");
}

TEST(MurmexOnX11, TheVoiceShortcutOnF13FiresAndAWokenApplicationStartsClean) {
  auto server = xt::Xvfb::start();
  if (!server) {
    if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
    FAIL() << server.error();
  }
  auto keyboard = xt::Keyboard::open((*server)->display());
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto wm = xt::start_window_manager((*server)->display());
  ASSERT_TRUE(wm) << wm.error();

  // murmex starts as a desktop would start it, with a descriptor limit below the hard
  // one; it raises that limit for itself alone.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit start = ours;
  start.rlim_cur = std::min<rlim_t>(1024, ours.rlim_max / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);

  fs::path pid_file;
  const auto prepare = [&](const fs::path& home) {
    pid_file = home / "reporter.pid";
    const fs::path apps = home / ".local" / "share" / "applications";
    fs::create_directories(apps);
    std::ofstream(home / "reporter") << "#!/bin/sh\necho $$ > " << pid_file.string() << ".tmp && mv "
                                     << pid_file.string() << ".tmp " << pid_file.string() << "\nexec sleep 600\n";
    fs::permissions(home / "reporter", fs::perms::owner_all);
    std::ofstream(apps / "murmex-reporter.desktop")
        << "[Desktop Entry]\nType=Application\nName=Reporter\nExec=" << (home / "reporter").string() << "\n";
    const fs::path config = home / ".config" / "com.murmex.app";
    fs::create_directories(config);
    std::ofstream(config / "settings.json") << R"({
      "voice_shortcut": "F13", "voice_shortcut_activation_mode": "long_press",
      "shortcut_actions": [{"id": "wake", "shortcut": "F14", "activationMode": "short_press",
                            "steps": [{"type": "keyflow", "keyflowId": "wake-reporter"}]}],
      "keyflows": [{"id": "wake-reporter", "name": "Wake the reporter", "description": "", "builtIn": false,
                    "libraryCategories": [], "createdAtMs": 1, "updatedAtMs": 1,
                    "steps": [{"type": "wake_app", "timeoutMs": 2000,
                               "app": {"displayName": "Reporter", "macosBundleId": "murmex-reporter"}}]}]})";
  };
  Murmex murmex({{"DISPLAY", (*server)->display()}}, prepare);
  ::setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_TRUE(murmex.child);

  // F14, key 192: the Smart Key wakes the reporter, which is not running.
  for (int attempt = 0; attempt < 50 && !fs::exists(pid_file); ++attempt) {
    (*keyboard)->fake(192, true);
    (*keyboard)->fake(192, false);
    (void)murmex.wait_log("[Keyflow] step start id=wake-reporter", 200ms);
  }
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file)) << murmex.log();
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } kill_at_end{pid};
  for (int i = 0; i < 500 && status_field(pid, "Name") != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(status_field(pid, "Name"), "sleep");

  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000") << "SIGINT and SIGTERM blocked as in murmex";
  EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000") << "SIGPIPE ignored as in murmex";
  std::vector<std::string> fds;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    fds.push_back(fd.path().filename().string() + " -> " + fs::read_symlink(fd.path(), ec).string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  for (const auto& fd : fds) EXPECT_EQ(fd.find("socket:"), std::string::npos) << fd;
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string soft;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft;
  }
  EXPECT_EQ(soft, std::to_string(start.rlim_cur));

  // F13 is the keyboard's key 191 on this map. The failed wake left its result up: Escape
  // dismisses it first.
  for (int attempt = 0; attempt < 100 && !murmex.wait_log("action_id=voice token=", 100ms); ++attempt) {
    (*keyboard)->press(0xff1b);
    (*keyboard)->release(0xff1b);
    (*keyboard)->fake(191, true);
    (*keyboard)->fake(191, false);
  }
  EXPECT_TRUE(murmex.wait_log("action_id=voice token=", 1s)) << murmex.log();

  // murmex's own sockets and files are close-on-exec, for programs other libraries start.
  const std::string own = "/proc/" + std::to_string(murmex.child->pid());
  std::size_t sockets = 0;
  for (const auto& fd : fs::directory_iterator(own + "/fd")) {
    const std::string name = fd.path().filename().string();
    if (std::stoi(name) <= 2) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    const bool file = target.starts_with(murmex.home.string());
    if (!target.starts_with("socket:") && !file) continue;
    sockets += target.starts_with("socket:");
    std::ifstream info(own + "/fdinfo/" + name);
    std::string flags = "0";
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) flags = std::string(base::text::trim(std::string_view(line).substr(6)));
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000u, 0u) << target << " is inherited by every program exec'd";
  }
  EXPECT_GT(sockets, 0u);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 500 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(pid)) << "SIGTERM did not end the woken application";
  EXPECT_TRUE(murmex.stop());
}

}  // namespace
}  // namespace app_lib::keyflows::test
