// The displays of an X11 session through RandR: each output with a CRTC as a monitor (its
// rectangle from the CRTC, its work area that rectangle cut to the window manager's
// _NET_WORKAREA of the current desktop, scale 1), the primary output first in rank, and
// the pointer from QueryPointer.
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
  std::string name;
  std::optional<Rect> crtc;
};

// The monitors of those replies in RandR's order, and the index of the primary one: the
// output RandR names primary when it has a CRTC, else the first.
struct MonitorList {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
};
[[nodiscard]] MonitorList monitors_from(const std::vector<OutputFacts>& outputs, std::uint32_t primary_output,
                                        std::optional<Rect> work_area);

// The RandR primary output's rectangle (else the first output's); none without RandR
// outputs. On the connection's thread.
[[nodiscard]] std::optional<Rect> primary_output_rect(Connection& conn);

std::shared_ptr<Displays> make_displays(std::shared_ptr<Core> core);

}  // namespace platform::x11::detail
