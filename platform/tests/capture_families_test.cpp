// Screen capture and bundle icons on Linux answer their failure forms; the libplist
// bundle reader reads XML and binary Info.plist files written by libplist; XDG desktop
// entries, their Exec lines, opening and icons.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process/launch.h"
#include "base/text.h"

#include "platform/app_bundles.h"
#include "platform/capture_images.h"
#include "platform/desktop_entries.h"
#include "platform/fake/capture_families.h"

namespace {

namespace fs = std::filesystem;
using platform::BundleInfo;
using platform::fake::InfoPlistFixture;

struct TempTree {
  fs::path dir;
  TempTree() {
    static std::atomic<int> counter{0};
    dir = fs::path(::testing::TempDir()) / ("bundles-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

TEST(CaptureFamiliesLinux, CaptureAndIconsAnswerUnsupported) {
  auto images = platform::system_capture_images();
  EXPECT_EQ(images->unsupported_platform(), "Linux");
  EXPECT_EQ(images->region_image({0, 0, 10, 10}), nullptr);
  EXPECT_EQ(images->main_display_image(), nullptr);
  EXPECT_EQ(platform::system_app_icon_renderer()->render_icon_png("/Applications/Safari.app").error(),
            "app icon: \"/Applications/Safari.app\" is no desktop entry");
}

TEST(PlistBundleReader, ReadsXmlAndBinaryInfoDictionaries) {
  TempTree tree;
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    const auto app = tree.dir / (binary ? "Bin.app" : "Xml.app");
    ASSERT_TRUE(platform::fake::write_app_bundle(
        app, InfoPlistFixture{.strings = {{"CFBundleIdentifier", "com.example.app"},
                                          {"CFBundleDisplayName", "微信"},
                                          {"CFBundleExecutable", "WeChat"}},
                              .integers = {{"CFBundleName", 7}},
                              .binary = binary}));
    {
      std::ifstream in(app / "Contents" / "Info.plist", std::ios::binary);
      std::string head(8, '\0');
      in.read(head.data(), 8);
      EXPECT_EQ(head.starts_with("bplist"), binary) << head;
    }
    const auto info = platform::system_bundle_reader()->open_bundle(app);
    ASSERT_TRUE(info);
    // A value that is not a text (CFBundleName here) reads as absent.
    EXPECT_EQ(*info, (BundleInfo{.identifier = "com.example.app", .display_name = "微信", .name = std::nullopt,
                                 .executable = "WeChat"}));
  }
}

TEST(PlistBundleReader, FoldersWithoutReadableInfoAreEmptyBundlesAndFilesAreNone) {
  TempTree tree;
  auto reader = platform::system_bundle_reader();
  fs::create_directories(tree.dir / "Bare.app");
  EXPECT_EQ(reader->open_bundle(tree.dir / "Bare.app"), BundleInfo{});
  fs::create_directories(tree.dir / "Broken.app" / "Contents");
  std::ofstream(tree.dir / "Broken.app" / "Contents" / "Info.plist") << "<plist><dict><key>CFBundle";
  EXPECT_EQ(reader->open_bundle(tree.dir / "Broken.app"), BundleInfo{});
  std::ofstream(tree.dir / "File.app") << "not a folder";
  EXPECT_EQ(reader->open_bundle(tree.dir / "File.app"), std::nullopt);
  EXPECT_EQ(reader->open_bundle(tree.dir / "Missing.app"), std::nullopt);
}

}  // namespace

// ---- XDG desktop entries ----

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(DesktopEntries, AnApplicationEntryReadsAsItsFactsAndAsABundle) {
  TempTree t;
  const auto apps = t.dir / "share" / "applications";
  write_file(apps / "org.example.Editor.desktop",
        "# comment\n[Desktop Entry]\nType=Application\nName=Example\\sEditor\nName[de]=Beispiel\n"
        "Exec=\"/opt/example editor/bin/edit\" --new-window %U\nIcon=org.example.Editor\n"
        "StartupWMClass=ExampleEd\n[Desktop Action new]\nName=Other\nExec=other\n");
  write_file(apps / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nExec=hidden\nNoDisplay=true\n");
  write_file(apps / "link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
  const auto entry = platform::read_desktop_entry(apps / "org.example.Editor.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (platform::DesktopEntry{.id = "org.example.Editor",
                                            .name = "Example Editor",
                                            .exec = "\"/opt/example editor/bin/edit\" --new-window %U",
                                            .icon = "org.example.Editor",
                                            .startup_wm_class = "ExampleEd"}));
  EXPECT_TRUE(platform::read_desktop_entry(apps / "hidden.desktop")->hidden);
  EXPECT_EQ(platform::read_desktop_entry(apps / "link.desktop"), std::nullopt);

  EXPECT_EQ(platform::system_bundle_reader()->open_bundle(apps / "org.example.Editor.desktop"),
            (BundleInfo{.identifier = "org.example.Editor", .name = "Example Editor", .executable = "edit",
                        .window_class = "ExampleEd"}));
  EXPECT_EQ(platform::system_bundle_reader()->open_bundle(apps / "hidden.desktop"), BundleInfo{});
  EXPECT_EQ(platform::find_desktop_entry({t.dir / "none", apps}, "org.example.Editor"),
            apps / "org.example.Editor.desktop");
  EXPECT_EQ(platform::find_desktop_entry({apps}, "hidden.desktop"), std::nullopt);

  // Ids are names, never paths: an entry outside the folders is never reached.
  const auto outside = t.dir / "Downloads";
  fs::create_directories(outside / "sub");
  write_file(outside / "x.desktop", "[Desktop Entry]\nType=Application\nName=X\nExec=x\n");
  const auto sub = apps / "sub";
  fs::create_directories(sub);
  for (const std::string& id : {(outside / "x").string(), (outside / "x.desktop").string(), std::string("../Downloads/x"),
                               std::string("sub/../../Downloads/x"), std::string("..\\Downloads\\x"),
                               std::string("org.example.Editor\0", 19), std::string(""), std::string(".desktop"),
                               std::string("..desktop")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(platform::is_desktop_entry_id(id));
    EXPECT_EQ(platform::find_desktop_entry({apps, sub}, id), std::nullopt);
  }
  EXPECT_TRUE(platform::is_desktop_entry_id("org.example.Editor"));
  EXPECT_TRUE(platform::is_desktop_entry_id("kde-org.kde.konsole.desktop"));
}

TEST(DesktopEntries, ExecLinesLoseTheirFieldCodesAndKeepTheirQuoting) {
  struct Case {
    const char* exec;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"code %U", {"code"}},
      {"\"/opt/my app/run\" --file=%f 100%%", {"/opt/my app/run", "--file=", "100%"}},
      {"sh -c \"echo \\\"hi\\\" \\$HOME\"", {"sh", "-c", "echo \"hi\" $HOME"}},
      {"run \"\" %i %c %k", {"run", ""}},
  };
  for (const auto& c : cases) {
    auto words = platform::exec_arguments(c.exec);
    ASSERT_TRUE(words) << c.exec << ": " << words.error();
    EXPECT_EQ(*words, c.words) << c.exec;
  }
  EXPECT_EQ(platform::exec_arguments("run \"open").error(), "the Exec line has an unclosed quote");
  EXPECT_EQ(platform::exec_arguments(" %F ").error(), "the Exec line names no program");
}

TEST(DesktopEntries, OpeningStartsTheProgramWithoutAShell) {
  TempTree t;
  const auto marker = t.dir / "started";
  // Through a shell the variable would be expanded and ";" would end the command.
  const auto literal = t.dir / "$HOME;x";
  write_file(t.dir / "printer.desktop", "[Desktop Entry]\nType=Application\nName=Printer\nExec=/usr/bin/touch \"" +
                                       marker.string() + "\" " + literal.string() + " %U\n");
  ASSERT_TRUE(platform::launch_desktop_entry(t.dir / "printer.desktop"));
  for (int i = 0; i < 500 && !fs::exists(literal); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(literal));

  write_file(t.dir / "missing.desktop", "[Desktop Entry]\nType=Application\nName=Missing\nExec=murmex-no-such-program\n");
  EXPECT_EQ(platform::launch_desktop_entry(t.dir / "missing.desktop").error(),
            "open " + (t.dir / "missing.desktop").string() + ": program murmex-no-such-program not found");
}

// What /proc says of a running process: a "Key:" line of its status, its descriptors and
// the soft limit of a resource.
std::string status_field(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::string(base::text::trim(std::string_view(line).substr(key.size() + 1)));
  }
  return "";
}

std::vector<std::string> descriptors_of(int pid) {
  std::vector<std::string> out;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    out.push_back(fd.path().filename().string() + " -> " + fs::read_symlink(fd.path(), ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string soft_limit_of(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream words(line.substr(name.size()));
    std::string soft;
    words >> soft;
    return soft;
  }
  return "";
}

// Gone or a zombie waiting for its (new) parent.
bool ended(int pid) {
  const std::string state = status_field(pid, "State");
  return state.empty() || state.starts_with("Z");
}

TEST(DesktopEntries, TheProgramStartsCleanAndOutsideOurProcessTree) {
  // A program a desktop starts has no signal blocked or ignored, none of the starter's
  // descriptors (/dev/null for its standard streams, not our log) and the starter's
  // original limits: ours block SIGINT and SIGTERM, ignore SIGPIPE, hold an inheritable
  // descriptor and a listening socket and a raised limit.
  TempTree t;
  const auto pid_file = t.dir / "pid";
  write_file(t.dir / "reporter",
             "#!/bin/sh\necho $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() + ".tmp " +
                 pid_file.string() + "\nexec sleep 600\n");
  fs::permissions(t.dir / "reporter", fs::perms::owner_all);
  write_file(t.dir / "reporter.desktop", "[Desktop Entry]\nType=Application\nName=Reporter\nExec=" +
                                             (t.dir / "reporter").string() + " %F\n");

  sigset_t blocked, before_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGINT);
  ::sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before_mask), 0);
  struct sigaction ignore {}, before_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);
  const int inheritable = ::dup(STDERR_FILENO);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  base::process::record_child_limits();
  rlimit ours = start;
  ours.rlim_cur = start.rlim_cur / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);

  const auto launched = platform::launch_desktop_entry(t.dir / "reporter.desktop");

  ::setrlimit(RLIMIT_NOFILE, &start);
  ::close(listener);
  ::close(inheritable);
  ::sigaction(SIGPIPE, &before_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  ASSERT_TRUE(launched) << launched.error();

  for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) ::usleep(10000);
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // It holds our output: never left running past the test.
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } kill_at_end{pid};
  for (int i = 0; i < 1000 && !status_field(pid, "Name").starts_with("sleep"); ++i) ::usleep(10000);
  ASSERT_EQ(status_field(pid, "Name"), "sleep");
  EXPECT_EQ(*launched, pid) << "the start names the program's process";

  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
  const auto fds = descriptors_of(pid);
  ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  for (const auto& fd : fds) EXPECT_TRUE(fd.ends_with(" -> /dev/null")) << fd;
  EXPECT_EQ(soft_limit_of(pid, "Max open files"), std::to_string(start.rlim_cur));
  EXPECT_NE(status_field(pid, "PPid"), std::to_string(::getpid()));
  // Its own session: a terminal hang-up or a kill of our group does not reach it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip;
  int session = 0;
  stat >> skip >> skip >> skip >> skip >> skip >> session;
  EXPECT_NE(session, ::getsid(0));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 1000 && !ended(pid); ++i) ::usleep(10000);
  EXPECT_TRUE(ended(pid)) << "SIGTERM did not end the program";
}

TEST(DesktopEntries, IconsComeFromTheThemeAsPngOrDrawnFromSvg) {
  TempTree t;
  const auto apps = t.dir / "share" / "applications";
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  write_file(t.dir / "share" / "icons" / "hicolor" / "48x48" / "apps" / "viewer.png", "\x89PNG not this size");
  write_file(t.dir / "share" / "icons" / "hicolor" / "64x64" / "apps" / "viewer.png", png);
  write_file(t.dir / "share" / "icons" / "hicolor" / "scalable" / "apps" / "drawn.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' "
        "fill='#ff0000'/></svg>");
  const std::vector<fs::path> folders{apps};
  const auto viewer = platform::find_icon_file(folders, "viewer");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(platform::icon_png(*viewer), png) << "a PNG as it is, the size nearest 64 first";
  const auto drawn = platform::find_icon_file(folders, "drawn");
  ASSERT_TRUE(drawn);
  auto svg = platform::icon_png(*drawn);
  ASSERT_TRUE(svg) << svg.error();
  ASSERT_GT(svg->size(), 24u);
  EXPECT_TRUE(svg->starts_with("\x89PNG"));
  // IHDR: width and height, big-endian, at bytes 16 and 20.
  EXPECT_EQ(svg->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));
  EXPECT_EQ(platform::find_icon_file(folders, "absent"), std::nullopt);
  EXPECT_EQ(platform::find_icon_file(folders, (t.dir / "none.png").string()), std::nullopt) << "no such file";
}
