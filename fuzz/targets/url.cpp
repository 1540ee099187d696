// The URL parser and the form encoder and decoder. The first byte picks the entry;
// a parsed URL parses again from its own text to the same text.
#include "base/url.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url = base::url;
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const std::string_view text = murmex_fuzz::text(data, size);
  switch (selector % 4) {
    case 0: {
      auto parsed = url::Url::parse(text);
      if (!parsed) break;
      auto again = url::Url::parse(parsed->href());
      murmex_fuzz::require(again.has_value(), "a URL's own text parses");
      murmex_fuzz::require(again->href() == parsed->href(), "a URL's text is stable");
      (void)parsed->origin();
      (void)parsed->port_or_default();
      break;
    }
    case 1: {
      static const auto base = *url::Url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
      auto parsed = url::Url::parse(text, base);
      if (!parsed) break;
      auto again = url::Url::parse(parsed->href());
      murmex_fuzz::require(again.has_value(), "a joined URL's text parses");
      murmex_fuzz::require(again->href() == parsed->href(), "a joined URL's text is stable");
      break;
    }
    case 2: {
      const auto pairs = url::form_urldecode(text);
      const std::string encoded = url::form_urlencode(pairs);
      murmex_fuzz::require(url::form_urldecode(encoded) == pairs, "form pairs survive encoding");
      break;
    }
    default: {
      const std::string decoded = url::percent_decode(text);
      for (auto set : {url::EncodeSet::component, url::EncodeSet::form}) {
        murmex_fuzz::require(url::percent_decode(url::percent_encode(decoded, set)) == decoded,
                             "percent-encoding is undone by decoding");
      }
      (void)url::percent_encode(text, url::EncodeSet::path);
      break;
    }
  }
  return 0;
}
