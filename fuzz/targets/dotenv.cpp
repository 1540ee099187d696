// The .env parser, with a fixed environment for substitutions.
#include "base/dotenv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::EnvLookup env = base::map_env({{"HOME", "/home/user"}, {"USER", "user"}});
  auto entries = base::dotenv::parse(murmex_fuzz::text(data, size), env);
  if (!entries) murmex_fuzz::require(entries.error().starts_with("invalid .env file: line "), "error wording");
  return 0;
}
