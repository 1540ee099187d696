// The loopback window host in the application: the host main.cpp installs, the "main"
// window created at start, and the lookup the page connections use.
#pragma once

#include <memory>
#include <string_view>

#include "app_lib/app_handle.h"
#include "app_lib/window_host/page_windows.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::window_host {

// The path prefix a page connects under: "/windows/<label>".
inline constexpr std::string_view kPagePathPrefix = "/windows/";

// A window host over a fresh page registry whose displays are `displays`.
[[nodiscard]] std::shared_ptr<WindowHost> make_loopback_window_host(std::shared_ptr<platform::Displays> displays);

// The page registry behind the application's window host; null when the host is another.
[[nodiscard]] std::shared_ptr<PageWindows> page_windows(const AppHandle& app);

// Creates the "main" window when the application starts. For main.cpp.
void register_window_host_module(AppOptions& options);

}  // namespace app_lib::window_host
