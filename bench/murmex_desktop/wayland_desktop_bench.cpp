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

void type_per_character(benchmark::State& state, const std::string& text, std::int64_t characters) {
  auto& s = Session::get();
  murmex_bench::type_per_character(state, s.input.get(), s.error, text, characters);
}

void BM_WaylandTypeAscii(benchmark::State& state) { type_per_character(state, murmex_bench::kKeysOfTheMap, 40); }
BENCHMARK(BM_WaylandTypeAscii)->Unit(benchmark::kMillisecond)->UseRealTime();

// The keymap gains the characters for the call.
void BM_WaylandTypeCjk(benchmark::State& state) { type_per_character(state, murmex_bench::cjk_text(), 40); }
BENCHMARK(BM_WaylandTypeCjk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
