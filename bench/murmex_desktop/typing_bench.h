// Typed text per character through an input synthesis session, shared by the desktops'
// benchmarks: the whole text each iteration, the time per character as a counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/input_synthesis.h"

namespace murmex_bench {

// `input` null: the benchmark is skipped with `error`.
inline void type_per_character(benchmark::State& state, platform::InputSynthesisSession* input,
                               const std::string& error, const std::string& text, std::int64_t characters) {
  if (input == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto typed = input->text(text); !typed) {
      state.SkipWithError(typed.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * characters);
  state.counters["us_per_char"] = benchmark::Counter(static_cast<double>(state.iterations() * characters),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 40 letters, digits and spaces, capitals with Shift among them.
inline const std::string kKeysOfTheMap = "The quick brown fox jumps 0123456789 ABC";

// 40 characters, eight distinct ones (CJK) that no layout has keys for.
inline std::string cjk_text() {
  std::string text;
  const char* const cjk[] = {"你", "好", "世", "界", "和", "平", "文", "字"};
  for (int i = 0; i < 40; ++i) text += cjk[i % 8];
  return text;
}

}  // namespace murmex_bench
