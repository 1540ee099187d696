// The capture, bundle and icon fakes.
#include "platform/fake/capture_families.h"

#include <plist/plist.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace platform::fake {

std::vector<std::uint8_t> generated_rgba(const GeneratedImage& image) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width * image.height * 4), 0);
  if (image.fill == GeneratedImage::Fill::Transparent) return out;
  std::size_t i = 0;
  for (std::uint64_t y = 0; y < image.height; ++y) {
    for (std::uint64_t x = 0; x < image.width; ++x, i += 4) {
      const auto r = static_cast<std::uint8_t>(x * 7 + y);
      const auto g = static_cast<std::uint8_t>(x + y * 3);
      const auto b = static_cast<std::uint8_t>(x ^ y);
      std::uint8_t a = 255;
      if (image.fill == GeneratedImage::Fill::Premultiplied) a = static_cast<std::uint8_t>((x + 2 * y) % 256);
      out[i] = static_cast<std::uint8_t>(r * a / 255);
      out[i + 1] = static_cast<std::uint8_t>(g * a / 255);
      out[i + 2] = static_cast<std::uint8_t>(b * a / 255);
      out[i + 3] = a;
    }
  }
  return out;
}

namespace {

class GeneratedCaptureImage final : public CaptureImage {
 public:
  explicit GeneratedCaptureImage(GeneratedImage image) : image_(std::move(image)) {}
  std::uint64_t width() const override { return image_.width; }
  std::uint64_t height() const override { return image_.height; }
  base::Status draw_rgba(std::span<std::uint8_t> rgba) override {
    if (image_.draw_error) return base::fail(*image_.draw_error);
    const auto pixels = generated_rgba(image_);
    if (rgba.size() != pixels.size()) return base::fail("draw buffer size mismatch");
    std::memcpy(rgba.data(), pixels.data(), pixels.size());
    return {};
  }

 private:
  GeneratedImage image_;
};

}  // namespace

void FakeCaptureImages::set_unsupported(std::optional<std::string> platform_name) {
  std::lock_guard lock(mu_);
  unsupported_ = std::move(platform_name);
}
void FakeCaptureImages::set_region_image(std::optional<GeneratedImage> image) {
  std::lock_guard lock(mu_);
  region_ = std::move(image);
}
void FakeCaptureImages::set_display_image(std::optional<GeneratedImage> image) {
  std::lock_guard lock(mu_);
  display_ = std::move(image);
}
void FakeCaptureImages::set_failure_cause(std::optional<std::string> cause) {
  std::lock_guard lock(mu_);
  failure_cause_ = std::move(cause);
}
std::optional<std::string> FakeCaptureImages::failure_cause() const {
  std::lock_guard lock(mu_);
  return failure_cause_;
}
std::vector<CaptureRect> FakeCaptureImages::region_requests() const {
  std::lock_guard lock(mu_);
  return region_requests_;
}
std::size_t FakeCaptureImages::display_requests() const {
  std::lock_guard lock(mu_);
  return display_requests_;
}
std::optional<std::string> FakeCaptureImages::unsupported_platform() const {
  std::lock_guard lock(mu_);
  return unsupported_;
}
std::unique_ptr<CaptureImage> FakeCaptureImages::region_image(const CaptureRect& rect) {
  std::lock_guard lock(mu_);
  region_requests_.push_back(rect);
  if (unsupported_ || !region_) return nullptr;
  return std::make_unique<GeneratedCaptureImage>(*region_);
}
std::unique_ptr<CaptureImage> FakeCaptureImages::main_display_image() {
  std::lock_guard lock(mu_);
  ++display_requests_;
  if (unsupported_ || !display_) return nullptr;
  return std::make_unique<GeneratedCaptureImage>(*display_);
}

namespace {
struct PngReadSource {
  std::string_view bytes;
  std::size_t at = 0;
};
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngReadSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_error(png, "read past the end");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

bool decode_into(PngReadSource& source, DecodedPng& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, read_from_memory);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  out.pixels.resize(row_bytes * out.height);
  for (std::uint32_t row = 0; row < out.height; ++row) png_read_row(png, out.pixels.data() + row * row_bytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}
}  // namespace

base::Result<DecodedPng> decode_png(std::string_view bytes) {
  PngReadSource source{bytes};
  DecodedPng out;
  if (!decode_into(source, out)) return base::fail("decode PNG: libpng refused the file");
  return out;
}

base::Status write_app_bundle(const std::filesystem::path& app, const InfoPlistFixture& fixture) {
  std::error_code ec;
  std::filesystem::create_directories(app / "Contents", ec);
  if (ec) return base::fail("create bundle " + app.string(), ec.message());
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : fixture.strings) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  for (const auto& [key, value] : fixture.integers) {
    plist_dict_set_item(dict, key.c_str(), plist_new_uint(static_cast<std::uint64_t>(value)));
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (fixture.binary) {
    plist_to_bin(dict, &bytes, &length);
  } else {
    plist_to_xml(dict, &bytes, &length);
  }
  plist_free(dict);
  if (bytes == nullptr) return base::fail("write Info.plist: libplist wrote nothing");
  std::ofstream out(app / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
  out.write(bytes, length);
  if (fixture.binary) {
    plist_to_bin_free(bytes);
  } else {
    plist_to_xml_free(bytes);
  }
  if (!out) return base::fail("write Info.plist: " + app.string());
  return {};
}

void FakeBundleReader::set_bundle(const std::filesystem::path& path, BundleInfo info) {
  std::lock_guard lock(mu_);
  bundles_[path] = std::move(info);
}
std::optional<BundleInfo> FakeBundleReader::open_bundle(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  auto it = bundles_.find(path);
  if (it == bundles_.end()) return std::nullopt;
  return it->second;
}

void FakeAppIconRenderer::set_png(std::optional<std::string> png) {
  std::lock_guard lock(mu_);
  png_ = std::move(png);
}
void FakeAppIconRenderer::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}
std::vector<std::filesystem::path> FakeAppIconRenderer::renders() const {
  std::lock_guard lock(mu_);
  return renders_;
}
base::Result<std::string> FakeAppIconRenderer::render_icon_png(const std::filesystem::path& bundle_path) {
  std::lock_guard lock(mu_);
  renders_.push_back(bundle_path);
  if (error_) return base::fail(*error_);
  if (png_) return *png_;
  // A 64 × 64 image whose colour follows the path, so different bundles differ.
  const auto seed = static_cast<std::uint8_t>(std::hash<std::string>{}(bundle_path.string()));
  std::vector<std::uint8_t> rgba = generated_rgba({.width = 64, .height = 64});
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 2] = seed;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 64;
  image.height = 64;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return base::fail("fake icon: encode PNG");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return base::fail("fake icon: encode PNG");
  }
  out.resize(size);
  return out;
}

}  // namespace platform::fake
