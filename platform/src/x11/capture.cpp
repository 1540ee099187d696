// Screen capture on X11: a rectangle of the root window read with GetImage, through a
// shared memory segment where the server offers MIT-SHM, as R, G, B, A pixels.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/capture_images.h"
#include "x11/monitors.h"
#include "x11/services.h"

namespace platform::x11::detail {
namespace {

// Whether the root window's pixels come as 32 bits a pixel, least significant byte first,
// colour in the low 24 bits with red highest (TrueColor roots of depth 24 or 32); the
// only layout read here.
bool root_is_32bit_truecolor(Connection& conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn.xcb());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  const xcb_screen_t* screen = nullptr;
  for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
    if (it.data->root == conn.root()) screen = it.data;
  }
  if (!screen || (screen->root_depth != 24 && screen->root_depth != 32)) return false;
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      return bpp32 && v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
    }
  }
  return false;
}

class X11CaptureImage final : public CaptureImage {
 public:
  X11CaptureImage(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bgrx)
      : width_(width), height_(height), bgrx_(std::move(bgrx)) {}
  std::uint64_t width() const override { return width_; }
  std::uint64_t height() const override { return height_; }
  base::Status draw_rgba(std::span<std::uint8_t> rgba) override {
    if (rgba.size() != bgrx_.size()) return base::fail("draw capture image: the buffer has the wrong size");
    const std::uint8_t* in = bgrx_.data();
    std::uint8_t* out = rgba.data();
    for (std::size_t i = 0, n = bgrx_.size(); i < n; i += 4) {
      out[i] = in[i + 2];
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i];
      out[i + 3] = 0xff;  // the screen is opaque
    }
    return {};
  }

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> bgrx_;
};

// A shared memory segment the server writes an image into; removed with the object.
class SharedSegment {
 public:
  SharedSegment(Connection& conn, std::size_t bytes) : conn_(conn), size_(bytes) {
    id_ = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* at = ::shmat(id_, nullptr, 0);
    ::shmctl(id_, IPC_RMID, nullptr);  // gone once both sides let go, whatever happens
    if (at == reinterpret_cast<void*>(-1)) return;
    data_ = static_cast<std::uint8_t*>(at);
    seg_ = xcb_generate_id(conn.xcb());
    if (xcb_generic_error_t* e = xcb_request_check(conn.xcb(), xcb_shm_attach_checked(conn.xcb(), seg_, id_, 0))) {
      std::free(e);  // a server on another machine cannot share memory with us
      seg_ = 0;
    }
  }
  ~SharedSegment() {
    if (seg_ != 0) xcb_shm_detach(conn_.xcb(), seg_);
    if (data_) ::shmdt(data_);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  [[nodiscard]] bool attached() const { return seg_ != 0; }
  [[nodiscard]] xcb_shm_seg_t seg() const { return seg_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  Connection& conn_;
  std::size_t size_;
  int id_ = -1;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

bool server_shares_memory(Connection& conn) {
  const auto* ext = xcb_get_extension_data(conn.xcb(), &xcb_shm_id);
  return ext && ext->present;
}

// The rectangle's pixels as the server holds them; none when any part of it lies off
// the root window (the server refuses the whole read, so nothing partial comes back).
// `segment` is kept between reads (a fresh one costs the server's first writes to its
// pages on every capture) and replaced when too small.
std::optional<std::vector<std::uint8_t>> read_root(Connection& conn, const CaptureRect& r,
                                                   std::unique_ptr<SharedSegment>& segment) {
  if (r.width == 0 || r.height == 0 || r.width > 0x7fff || r.height > 0x7fff) return std::nullopt;
  if (r.x < -0x8000 || r.x > 0x7fff || r.y < -0x8000 || r.y > 0x7fff) return std::nullopt;
  const std::size_t bytes = std::size_t{r.width} * r.height * 4;
  const auto x = static_cast<std::int16_t>(r.x), y = static_cast<std::int16_t>(r.y);
  const auto w = static_cast<std::uint16_t>(r.width), h = static_cast<std::uint16_t>(r.height);
  if (server_shares_memory(conn)) {
    if (!segment || segment->size() < bytes) segment = std::make_unique<SharedSegment>(conn, bytes);
    if (segment->attached()) {
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          conn.xcb(),
          xcb_shm_get_image(conn.xcb(), conn.root(), x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->seg(), 0),
          nullptr));
      if (!reply || reply->size < bytes) return std::nullopt;
      return std::vector<std::uint8_t>(segment->data(), segment->data() + bytes);
    }
  }
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      conn.xcb(), xcb_get_image(conn.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), x, y, w, h, ~0u), nullptr));
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) return std::nullopt;
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  return std::vector<std::uint8_t>(data, data + bytes);
}

class X11CaptureImages final : public CaptureImages {
 public:
  explicit X11CaptureImages(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~X11CaptureImages() override {
    (void)core_->conn->run([this] { segment_.reset(); });
    segment_.reset();  // the connection is gone: only our side is left to let go
  }
  X11CaptureImages(const X11CaptureImages&) = delete;
  X11CaptureImages& operator=(const X11CaptureImages&) = delete;
  std::optional<std::string> unsupported_platform() const override { return std::nullopt; }
  std::unique_ptr<CaptureImage> region_image(const CaptureRect& rect) override { return capture(rect); }
  // The whole root window (every output); a screen's rectangle goes to `capture` alike.
  std::unique_ptr<CaptureImage> main_display_image() override {
    std::optional<CaptureRect> root;
    auto job = [&] {
      // The RandR primary output (else the first output); the whole root without RandR.
      if (auto primary = ::platform::x11::detail::primary_output_rect(*core_->conn)) {
        root = CaptureRect{primary->x, primary->y, primary->width, primary->height};
        return;
      }
      Reply<xcb_get_geometry_reply_t> g(
          xcb_get_geometry_reply(core_->conn->xcb(), xcb_get_geometry(core_->conn->xcb(), core_->conn->root()), nullptr));
      if (g) root = CaptureRect{0, 0, g->width, g->height};
    };
    if (!core_->conn->run(job)) return failed("the X connection is gone");
    if (!root) return failed("the X server named no screen to capture");
    return capture(*root);
  }

  std::optional<std::string> failure_cause() const override {
    std::lock_guard lock(cause_mu_);
    return cause_;
  }

 private:
  std::unique_ptr<CaptureImage> failed(std::string cause) {
    std::lock_guard lock(cause_mu_);
    cause_ = std::move(cause);
    return nullptr;
  }

  std::unique_ptr<CaptureImage> capture(const CaptureRect& rect) {
    std::unique_ptr<CaptureImage> image;
    std::string cause = "the X connection is gone";
    auto job = [&] {
      if (!root_is_32bit_truecolor(*core_->conn)) {
        cause = "the X screen is not 32-bit TrueColor";
        return;
      }
      auto pixels = read_root(*core_->conn, rect, segment_);
      if (pixels) {
        image = std::make_unique<X11CaptureImage>(rect.width, rect.height, std::move(*pixels));
      } else {
        cause = "the X server returned no image of that rectangle (it must lie on the screen)";
      }
    };
    (void)core_->conn->run(job);
    if (!image) return failed(std::move(cause));
    std::lock_guard lock(cause_mu_);
    cause_.reset();
    return image;
  }
  std::shared_ptr<Core> core_;
  std::unique_ptr<SharedSegment> segment_;  // connection thread only
  mutable std::mutex cause_mu_;
  std::optional<std::string> cause_;
};

}  // namespace

std::shared_ptr<CaptureImages> make_capture_images(std::shared_ptr<Core> core) {
  return std::make_shared<X11CaptureImages>(std::move(core));
}

}  // namespace platform::x11::detail
