// The Screenshot portal: a non-interactive request, the file its answer names read
// within the bounds and decoded as PNG (libpng), then removed.
#include "platform/portal/screenshot.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portal/client.h"

namespace platform::portal {
namespace detail {
namespace {

constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";

// The local path of a file URI ("file:///tmp/a%20b.png"); none for any other URI.
std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(uri[i + 1]);
    const int lo = hex(uri[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path;
}

// The bytes of a regular file (no symbolic link followed), none past the bound.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t bound) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= bound) {
    std::string bytes;
    char buf[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() + static_cast<std::size_t>(n) <= bound) {
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

class DecodedImage final : public CaptureImage {
 public:
  DecodedImage(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}
  std::uint64_t width() const override { return width_; }
  std::uint64_t height() const override { return height_; }
  base::Status draw_rgba(std::span<std::uint8_t> rgba) override {
    if (rgba.size() != rgba_.size()) return base::fail("draw capture image: the buffer has the wrong size");
    std::copy(rgba_.begin(), rgba_.end(), rgba.begin());
    return {};
  }

  // The part inside the rectangle (clipped to the image); null when none is.
  std::unique_ptr<CaptureImage> crop(const CaptureRect& r) const {
    const std::int64_t left = std::max<std::int64_t>(r.x, 0);
    const std::int64_t top = std::max<std::int64_t>(r.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} + r.width, width_);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.height, height_);
    if (right <= left || bottom <= top) return nullptr;
    const auto w = static_cast<std::size_t>(right - left);
    const auto h = static_cast<std::size_t>(bottom - top);
    std::vector<std::uint8_t> out(w * h * 4);
    for (std::size_t row = 0; row < h; ++row) {
      const auto* from = rgba_.data() + ((static_cast<std::size_t>(top) + row) * width_ + static_cast<std::size_t>(left)) * 4;
      std::copy(from, from + w * 4, out.data() + row * w * 4);
    }
    return std::make_unique<DecodedImage>(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                          std::move(out));
  }

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> rgba_;
};

// R, G, B, A with colour premultiplied by alpha; none for what is no PNG or is too large
// (`is_png` tells the two apart).
std::unique_ptr<DecodedImage> decode_png(const std::string& bytes, std::uint32_t side_bound, bool& is_png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  is_png = png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) != 0;
  if (!is_png) return nullptr;
  if (image.width == 0 || image.height == 0 || image.width > side_bound || image.height > side_bound) {
    png_image_free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return nullptr;
  }
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
  }
  return std::make_unique<DecodedImage>(image.width, image.height, std::move(rgba));
}

class PortalScreenshots final : public CaptureImages {
 public:
  explicit PortalScreenshots(ScreenshotOptions options) : options_(options) {}

  base::Status connect() {
    auto client = Client::open("portal-shots", nullptr);
    if (!client) return base::fail("screen capture", "connect to the session bus: " + client.error());
    client_ = std::move(*client);
    auto version = client_->interface_version(kScreenshotInterface, options_.bound);
    if (!version) {
      if (version.error() == "no such interface") {
        return base::fail("screen capture: the desktop portal offers no Screenshot interface on this desktop");
      }
      return base::fail("screen capture", "no desktop portal answers on the session bus: " + version.error());
    }
    return {};
  }

  std::optional<std::string> unsupported_platform() const override { return std::nullopt; }

  std::unique_ptr<CaptureImage> region_image(const CaptureRect& rect) override {
    auto whole = screenshot();
    return whole ? whole->crop(rect) : nullptr;
  }

  std::unique_ptr<CaptureImage> main_display_image() override { return screenshot(); }

  std::optional<std::string> failure_cause() const override {
    std::lock_guard lock(cause_mu_);
    return cause_;
  }

 private:
  std::unique_ptr<DecodedImage> screenshot() {
    auto image = take_screenshot();
    if (image) {
      std::lock_guard lock(cause_mu_);
      cause_.reset();
    }
    return image;
  }

  void failed(std::string cause) {
    std::lock_guard lock(cause_mu_);
    cause_ = std::move(cause);
  }

  std::unique_ptr<DecodedImage> take_screenshot() {
    std::string uri;
    auto taken = client_->request_sync(
        {.interface = kScreenshotInterface,
         .member = "Screenshot",
         .append = [](sd_bus_message* m) { return sd_bus_message_append(m, "s", ""); },
         .options = [interactive = options_.interactive](sd_bus_message* m) {
           return append_option_bool(m, "interactive", interactive);
         },
         .bound = options_.bound},
        [&uri](sd_bus_message* results) -> base::Status {
          (void)dbus::read_properties(results, [&](std::string_view name) {
            return name == "uri" && dbus::read_variant_string(results, uri);
          });
          return {};
        });
    if (!taken) {
      // The portal's answer 1 is the user's cancel; anything else a refusal with its cause.
      if (taken.error() == "the user declined it") {
        failed("the user cancelled the screenshot");
      } else {
        failed("the desktop portal refused the screenshot: " + taken.error());
      }
      return nullptr;
    }
    const auto path = local_path(uri);
    if (!path) {
      failed("the desktop portal named no local file for the screenshot" + (uri.empty() ? std::string() : ": " + uri));
      return nullptr;
    }
    const auto bytes = read_regular_file(*path, options_.file_byte_bound);
    if (!bytes) {
      failed("the screenshot " + *path + " could not be read");
      return nullptr;
    }
    bool is_png = false;
    auto image = decode_png(*bytes, options_.side_bound, is_png);
    // Only the desktop's screenshot goes: a name that turns out to be no picture is
    // left alone.
    if (is_png) ::unlink(path->c_str());
    if (!image) {
      failed(is_png ? "the screenshot " + *path + " could not be decoded within the capture bounds"
                    : "the screenshot " + *path + " is no PNG image");
    }
    return image;
  }

  ScreenshotOptions options_;
  std::unique_ptr<Client> client_;
  mutable std::mutex cause_mu_;
  std::optional<std::string> cause_;
};

}  // namespace
}  // namespace detail

base::Result<std::shared_ptr<CaptureImages>> open_screenshots(ScreenshotOptions options) {
  auto shots = std::make_shared<detail::PortalScreenshots>(options);
  if (auto connected = shots->connect(); !connected) return std::unexpected(connected.error());
  return std::shared_ptr<CaptureImages>(std::move(shots));
}

}  // namespace platform::portal
