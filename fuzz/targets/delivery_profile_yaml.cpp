// A user's delivery-profile YAML file, read as the application reads it.
#include "app_lib/delivery/delivery_profile.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)app_lib::voice_delivery_profiles::parse_profile_catalog(murmex_fuzz::text(data, size));
  return 0;
}
