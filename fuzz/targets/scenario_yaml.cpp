// A voice polish scenario catalog in YAML, read as the application reads it.
#include "app_lib/polish/voice_polish_scenarios/scenarios.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)app_lib::voice_polish_scenarios::parse_scenario_catalog(murmex_fuzz::text(data, size));
  return 0;
}
