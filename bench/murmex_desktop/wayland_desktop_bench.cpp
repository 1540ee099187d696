// The Wayland desktop on a private headless sway: typing text per character through the
// compositor's virtual keyboard into a focused foot terminal (keys of the keymap, and
// characters the keymap gains for the call).
#include <benchmark/benchmark.h>

#include "platform/wayland/desktop.h"
#include "sway_fixture.h"
#include "typing_bench.h"

namespace {

namespace wt = platform::wayland::testing;

struct Session {
  std::unique_ptr<wt::Sway> sway;
  std::unique_ptr<wt::TypedText> foot;
  platform::wayland::Desktop desktop;
  std::unique_ptr<platform::InputSynthesisSession> input;
  std::string error;

  static Session& get() {
    static Session s = [] {
      Session out;
      auto sway = wt::Sway::start();
      if (!sway) {
        out.error = sway.error();
        return out;
      }
      out.sway = std::move(*sway);
      auto foot = wt::TypedText::start(*out.sway);
      if (!foot) {
        out.error = foot.error();
        return out;
      }
      out.foot = std::move(*foot);
      auto desktop = platform::wayland::open_desktop({.display = out.sway->display()});
      if (!desktop || !desktop->synthesis) {
        out.error = desktop ? "no virtual keyboard" : desktop.error();
        return out;
      }
      out.desktop = std::move(*desktop);
      auto input = out.desktop.synthesis->open();
      if (input) out.input = std::move(*input);
      return out;
    }();
    return s;
  }
};

// The keymap gains the CJK characters for the call.
const bool kTypingRegistered = murmex_bench::register_typing("BM_Wayland", [] {
  auto& s = Session::get();
  return murmex_bench::TypingSession{s.input.get(), s.error};
});

}  // namespace
