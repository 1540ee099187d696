// Screen capture and icon rendering on Linux answer their failure forms; the libplist
// bundle reader reads XML and binary Info.plist files written by libplist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/app_bundles.h"
#include "platform/capture_images.h"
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
            "NSWorkspace unavailable while resolving app icon");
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
