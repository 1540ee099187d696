// The displays of an X11 session through RandR: each output with a CRTC as a monitor (its
// rectangle from the CRTC; its work area as the window manager tells it per monitor,
// else the docks' struts cut from it, else the rectangle cut to the one desktop-wide
// _NET_WORKAREA; its scale from the desktop's DPI), the primary output first in rank,
// and the pointer from QueryPointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/displays.h"
#include "platform/windows.h"

namespace platform::x11::detail {

class Connection;
struct Core;

// A rectangle in desktop pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What RandR says of one output: its id, name, and the rectangle of its CRTC (none when
// the output drives no CRTC: off or disconnected).
struct OutputFacts {
  std::uint32_t id = 0;
  std::string name{};
  std::optional<Rect> crtc{};
  std::uint32_t mm_width = 0;  // the physical size RandR reports (0: unknown)
  std::uint32_t mm_height = 0;
};

// A dock's reserved edges (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT over the whole
// edge), in root coordinates: the widths of the left, right, top and bottom strips and
// the span of each along its edge.
struct Strut {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  std::uint32_t left_start_y = 0, left_end_y = 0, right_start_y = 0, right_end_y = 0;
  std::uint32_t top_start_x = 0, top_end_x = 0, bottom_start_x = 0, bottom_end_x = 0;
};

// What the window manager and the desktop say about the work areas and the scale.
struct DesktopFacts {
  std::optional<Rect> work_area{};    // _NET_WORKAREA of the current desktop
  std::vector<Rect> monitor_areas{};  // _GTK_WORKAREAS_D<current desktop>, one per monitor
  std::vector<Strut> struts{};        // of the dock windows
  Rect root{};                        // the root window, where the struts are measured from
  std::optional<double> xft_dpi{};    // Xft.dpi of the RESOURCE_MANAGER resources
};

// The monitors of those replies in RandR's order, and the index of the primary one: the
// output RandR names primary when it has a CRTC, else the first.
struct MonitorList {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
};
[[nodiscard]] MonitorList monitors_from(const std::vector<OutputFacts>& outputs, std::uint32_t primary_output,
                                        const DesktopFacts& desktop);
// The scale of a monitor: Xft.dpi / 96 where the desktop sets it, else the DPI of the
// physical size RandR reports / 96 rounded to a quarter (1 where that size is unknown or
// implausible); never below 1.
[[nodiscard]] double monitor_scale(const OutputFacts& output, std::optional<double> xft_dpi);
// The Xft.dpi value of a resource text ("Xft.dpi:\t144"); none when absent or not a number.
[[nodiscard]] std::optional<double> xft_dpi_of(std::string_view resources);

// The RandR primary output's rectangle (else the first output's); none without RandR
// outputs. On the connection's thread.
[[nodiscard]] std::optional<Rect> primary_output_rect(Connection& conn);

std::shared_ptr<Displays> make_displays(std::shared_ptr<Core> core);

}  // namespace platform::x11::detail
