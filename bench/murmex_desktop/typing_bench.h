// Typed text per character through an input synthesis session, shared by the desktops'
// benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "platform/input_synthesis.h"

namespace murmex_bench {

// An input synthesis session of a desktop, or why there is none.
struct TypingSession {
  platform::InputSynthesisSession* input = nullptr;
  std::string error;
};

// Registers "<prefix>TypeKeysOfTheMap" (40 letters, digits and spaces, capitals with
// Shift among them) and "<prefix>TypeCharactersOffTheMap" (40 characters, eight distinct
// CJK ones that no layout has keys for) over the session `get` gives, each typing the
// whole text per iteration, the time per character as a counter. Call it from a static
// initialiser.
inline bool register_typing(const std::string& prefix, std::function<TypingSession()> get) {
  auto type = [get](benchmark::State& state, const std::string& text) {
    const auto session = get();
    if (session.input == nullptr) {
      state.SkipWithError(session.error.c_str());
      return;
    }
    for (auto _ : state) {
      if (auto typed = session.input->text(text); !typed) {
        state.SkipWithError(typed.error().c_str());
        return;
      }
    }
    state.SetItemsProcessed(state.iterations() * 40);
    state.counters["us_per_char"] = benchmark::Counter(static_cast<double>(state.iterations() * 40),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  };
  std::string cjk;
  const char* const chars[] = {"你", "好", "世", "界", "和", "平", "文", "字"};
  for (int i = 0; i < 40; ++i) cjk += chars[i % 8];
  benchmark::RegisterBenchmark((prefix + "TypeKeysOfTheMap").c_str(),
                               [type](benchmark::State& state) { type(state, "The quick brown fox jumps 0123456789 ABC"); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((prefix + "TypeCharactersOffTheMap").c_str(),
                               [type, cjk](benchmark::State& state) { type(state, cjk); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}

}  // namespace murmex_bench
