// Fakes of screen capture, the bundle reader and icon rendering: generated images in the
// forms the system gives with and without the Screen Recording permission, scripted
// bundles and generated icons. Tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_bundles.h"
#include "platform/capture_images.h"

namespace platform::fake {

// An image the capture fake serves: opaque, premultiplied with a varying alpha, fully
// transparent, or empty (a zero side); a drawing step can be made to fail.
struct GeneratedImage {
  enum class Fill { Opaque, Premultiplied, Transparent };
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  Fill fill = Fill::Opaque;
  std::optional<std::string> draw_error{};
};

// The bytes the fake draws for `image` (width × height × 4, premultiplied R, G, B, A).
[[nodiscard]] std::vector<std::uint8_t> generated_rgba(const GeneratedImage& image);

// Serves the scripted region and display images (none: the system gives no image) and
// records the regions asked for. Supported by default. Thread-safe.
class FakeCaptureImages final : public CaptureImages {
 public:
  void set_unsupported(std::optional<std::string> platform_name);
  void set_region_image(std::optional<GeneratedImage> image);
  void set_display_image(std::optional<GeneratedImage> image);
  // What failure_cause answers after a capture gave no image.
  void set_failure_cause(std::optional<std::string> cause);
  [[nodiscard]] std::optional<std::string> failure_cause() const override;
  [[nodiscard]] std::vector<CaptureRect> region_requests() const;
  [[nodiscard]] std::size_t display_requests() const;

  std::optional<std::string> unsupported_platform() const override;
  std::unique_ptr<CaptureImage> region_image(const CaptureRect& rect) override;
  std::unique_ptr<CaptureImage> main_display_image() override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> unsupported_;
  std::optional<GeneratedImage> region_, display_;
  std::optional<std::string> failure_cause_;
  std::vector<CaptureRect> region_requests_;
  std::size_t display_requests_ = 0;
};

// A PNG file decoded with libpng as it stands (no transformations): its size, colour
// type, bit depth and rows of bytes.
struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int color_type = -1, bit_depth = 0;
  bool interlaced = false;
  std::vector<std::uint8_t> pixels{};
};
[[nodiscard]] base::Result<DecodedPng> decode_png(std::string_view png);

// An application bundle for a test tree: a folder with Contents/Info.plist holding these
// keys (text values, or an integer for a key whose value is not a text), written with
// libplist as an XML or a binary property list.
struct InfoPlistFixture {
  std::vector<std::pair<std::string, std::string>> strings{};
  std::vector<std::pair<std::string, std::int64_t>> integers{};
  bool binary = false;
};
[[nodiscard]] base::Status write_app_bundle(const std::filesystem::path& app, const InfoPlistFixture& plist);

// Answers the scripted bundles by path (as given); other paths are no bundle. Thread-safe.
class FakeBundleReader final : public BundleReader {
 public:
  void set_bundle(const std::filesystem::path& path, BundleInfo info);
  std::optional<BundleInfo> open_bundle(const std::filesystem::path& path) override;

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, BundleInfo> bundles_;
};

// Renders a generated 64 × 64 PNG for every bundle (the same image for the same path),
// or the scripted bytes or error; records the bundles rendered. Thread-safe.
class FakeAppIconRenderer final : public AppIconRenderer {
 public:
  void set_png(std::optional<std::string> png);
  void fail_with(std::optional<std::string> error);
  [[nodiscard]] std::vector<std::filesystem::path> renders() const;

  base::Result<std::string> render_icon_png(const std::filesystem::path& bundle_path) override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> png_, error_;
  std::vector<std::filesystem::path> renders_;
};

}  // namespace platform::fake
