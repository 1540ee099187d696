// A companion window that records which floater surfaces were shown and hidden.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_lib/shortcut/floater_terminal.h"

namespace app_lib::shortcut::test_support {

class CompanionRecorder final : public floater_terminal::CompanionWindow {
 public:
  void show_floater_for_voice_surface(const AppHandle&, voice_surface::VoiceSurfaceRevision surface) override {
    record("show " + surface.as_wire());
  }
  void hide_floater_for_voice_surface(const AppHandle&, voice_surface::VoiceSurfaceRevision surface) override {
    record("hide " + surface.as_wire());
  }
  // The calls so far ("show <surface>", "hide <surface>"), emptied.
  [[nodiscard]] std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace app_lib::shortcut::test_support
