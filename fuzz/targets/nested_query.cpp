// The nested query reader ("a[b][0]=x") and the form decoder of the local API.
#include "app_lib/local_api/router.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = murmex_fuzz::text(data, size);
  auto value = app_lib::local_api::parse_nested_query(text);
  if (value) murmex_fuzz::require(value->is_object(), "a query reads as an object");
  (void)app_lib::local_api::form_decode(text);
  return 0;
}
