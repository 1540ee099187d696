// A scripted Wayland compositor on a socket of its own: it offers a seat and, as asked,
// the data-control and foreign-toplevel managers (answering their requests with nothing
// more than the objects), and withdraws a manager's global on demand. It stands in for
// a compositor that lacks a protocol or takes one away mid-run, which no real one here
// does.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

struct wl_display;
struct wl_global;

namespace platform::wayland::testing {

struct ScriptedOffer {
  bool data_control = false;  // zwlr_data_control_manager_v1
  bool ext_data_control = false;  // ext_data_control_manager_v1
  bool toplevels = false;     // zwlr_foreign_toplevel_manager_v1, announcing one toplevel
};

class ScriptedCompositor {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedCompositor>> start(ScriptedOffer offer);
  ~ScriptedCompositor();
  ScriptedCompositor(const ScriptedCompositor&) = delete;
  ScriptedCompositor& operator=(const ScriptedCompositor&) = delete;

  // The runtime directory and the socket's name in it (WAYLAND_DISPLAY).
  [[nodiscard]] const std::filesystem::path& runtime_dir() const { return dir_; }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  // The path a client connects to.
  [[nodiscard]] std::string socket_path() const { return (dir_ / socket_).string(); }

  // Whether a client bound the ext data-control manager.
  [[nodiscard]] bool ext_data_control_bound() const { return ext_bound_; }

  // Withdraws the global (the clients see it removed); waits until done.
  void withdraw_data_control();
  void withdraw_toplevels();

 private:
  ScriptedCompositor() = default;
  void loop();
  void withdraw(std::atomic<bool>& flag);

  std::filesystem::path dir_;
  std::string socket_;
  wl_display* display_ = nullptr;
  wl_global* seat_ = nullptr;
  wl_global* data_control_ = nullptr;
  wl_global* ext_data_control_ = nullptr;
  std::atomic<bool> ext_bound_{false};
  wl_global* toplevels_ = nullptr;
  std::atomic<bool> withdraw_data_control_{false};
  std::atomic<bool> withdraw_toplevels_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform::wayland::testing
