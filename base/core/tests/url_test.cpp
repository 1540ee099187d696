#include "base/url.h"

#include <gtest/gtest.h>

#include <span>

namespace {

using namespace base::url;

struct UrlCase {
  const char* input;
  const char* expected;  // href, or the error after "invalid url: "
};

// Each input parses to its expected text, which parses to itself (serialization is a
// fixed point).
void expect_hrefs(std::span<const UrlCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.expected);
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, ParsesAndNormalisesSpecialUrls) {
  const UrlCase cases[] = {
      {"HTTP://EXAMPLE.com:80/a/./b/../c", "http://example.com/a/c"},
      {"https://example.com:443", "https://example.com/"},
      {"wss://h:8443/x?q=1#f", "wss://h:8443/x?q=1#f"},
      {"ws://h:80", "ws://h/"},
      {"ws://h:443", "ws://h:443/"},
      {"http://example.com:", "http://example.com/"},
      {"http://h:0080/", "http://h/"},
      {" \t http://a.b/\tc\n ", "http://a.b/c"},
      {"http://a.b/ c", "http://a.b/%20c"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"http:/host/x", "http://host/x"},
      {"http:host", "http://host/"},
      {"http:///x", "http://x/"},
      {"http://h?x", "http://h/?x"},
      {"http://h#", "http://h/#"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/%2e/a/%2E%2e/b", "http://h/b"},
      {"http://h//a//", "http://h//a//"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/'\"<>`{}?'\"<>`{}#'\"<>`{}", "http://h/'%22%3C%3E%60%7B%7D?%27%22%3C%3E`{}#'%22%3C%3E%60{}"},
      {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://user:p%20w@host/", "http://user:p%20w@host/"},
      {"http://us er:pa:ss@host", "http://us%20er:pa%3Ass@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://@host/", "http://host/"},
      {"http://:pw@host/", "http://:pw@host/"},
      {"http://EX%41MPLE.com/", "http://example.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:0:3:4:5:6:7:8]/", "http://[1:0:3:4:5:6:7:8]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"mailto:Joe@Example.COM?subject=hi there", "mailto:Joe@Example.COM?subject=hi%20there"},
      {"MAILTO:a@b#x y", "mailto:a@b#x%20y"},
      {"tel:+1-555-0100", "tel:+1-555-0100"},
  };
  expect_hrefs(cases);
}

TEST(Url, RejectsInvalidUrls) {
  const UrlCase cases[] = {
      {"", "relative url without a base"},
      {"example.com/x", "relative url without a base"},
      {"localhost:8080", "unsupported scheme `localhost`"},
      {"ftp://x/", "unsupported scheme `ftp`"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%2fb/", "invalid domain character"},
      {"http://[::1/", "invalid ipv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid ipv6 address"},
      {"http://[::1::]/", "invalid ipv6 address"},
      {"http://[1:2]/", "invalid ipv6 address"},
      {"http://[::1.2.3]/", "invalid ipv6 address"},
      {"http://[::01.2.3.4]/", "invalid ipv6 address"},
      {"http://1.2.3.256/", "invalid ipv4 address"},
      {"http://1.2.3.4.5/", "invalid ipv4 address"},
      {"http://0x100000000/", "invalid ipv4 address"},
      {"http://foo.09/", "invalid ipv4 address"},
      {"http://b\xC3\xBC" "cher.de/", "international domain names are not supported"},
      {"mailto://u@", "empty host"},
      {"mailto://:25/x", "empty host"},
      {"mailto://x:2x", "invalid port number"},
      {"tel://a b", "invalid host character"},
      {"mailto://a\\b", "invalid host character"},
      {"tel://[::1", "invalid ipv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error(), std::string("invalid url: ") + c.expected);
  }
}

// mailto and tel in the standard's other forms: an authority with an opaque host (kept
// as written, empty allowed) or a path of segments.
TEST(Url, ParsesMailtoAndTelWithAnAuthorityOrAPath) {
  const UrlCase cases[] = {
      {"mailto://x", "mailto://x"},
      {"MAILTO://Ex.com/a/../b?q r#f", "mailto://Ex.com/b?q%20r#f"},
      {"mailto://u:p@h:25/x", "mailto://u:p@h:25/x"},
      {"mailto:///a", "mailto:///a"},
      {"tel://[0:0::1]:5060", "tel://[::1]:5060"},
      {"mailto://caf\xC3\xA9", "mailto://caf%C3%A9"},
      {"tel:/x/./y/..", "tel:/x/"},
      {"mailto:/", "mailto:/"},
      {"mailto:/.//x", "mailto:/.//x"},
      {"tel:/a\\b", "tel:/a\\b"},
  };
  expect_hrefs(cases);
  const Url mail = *Url::parse("mailto://Host:25/a/b?q");
  EXPECT_FALSE(mail.is_special());
  EXPECT_FALSE(mail.has_opaque_path());
  EXPECT_EQ(mail.host(), "Host");
  EXPECT_EQ(mail.host_kind(), HostKind::opaque);
  EXPECT_EQ(mail.port_or_default(), 25);
  EXPECT_EQ(mail.path(), "/a/b");
  EXPECT_EQ(mail.origin(), "null");
  EXPECT_EQ(join(mail, "c")->href(), "mailto://Host:25/a/c");
  EXPECT_EQ(join(mail, "//other")->href(), "mailto://other");
  EXPECT_EQ(Url::parse("mailto://x")->path(), "");
}

// Any scheme's well-formedness, for telling a malformed URL from one of another scheme.
TEST(Url, AbsoluteUrlSchemeOfAnyScheme) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HTTPS://x/", "https"},
      {"ftp://files.example.com/a", "ftp"},
      {"ftp://a b/", std::nullopt},
      {"file:///etc/passwd", "file"},
      {"javascript:alert(1)", "javascript"},
      {"foo://a b", std::nullopt},
      {"foo://h:99999", std::nullopt},
      {"git+ssh://h/x", "git+ssh"},
      {"https://", std::nullopt},
      {"example", std::nullopt},
      {"1a:x", std::nullopt},
  };
  for (const auto& [input, scheme] : cases) EXPECT_EQ(absolute_url_scheme(input), scheme) << input;
  EXPECT_EQ(Url::parse("ftp://x/").error(), "invalid url: unsupported scheme `ftp`");
}

// RFC 3986 section 5.4 reference resolution examples, with the WHATWG results (which
// differ only in the trailing '/' of an empty path and the special-scheme rules).
TEST(Url, JoinsReferencesAgainstABase) {
  const Url base = *Url::parse("http://a/b/c/d;p?q");
  const UrlCase cases[] = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},             {"//g", "http://g/"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"},  {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},  {";x", "http://a/b/c/;x"},       {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},           {"./", "http://a/b/c/"},         {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},         {"../..", "http://a/"},          {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},     {"/./g", "http://a/g"},          {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},        {"..g", "http://a/b/c/..g"},     {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},    {"g/../h", "http://a/b/c/h"},    {"http:g", "http://a/b/c/g"},
      {"\\g", "http://a/g"},            {"\\\\g\\h", "http://g/h"},      {"https:g", "https://g/"},
      {"wss://x:1/y", "wss://x:1/y"},   {"mailto:z@a", "mailto:z@a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = join(base, c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.expected);
  }
  const Url user_base = *Url::parse("http://u:p@a:81/x");
  EXPECT_EQ(join(user_base, "/y")->href(), "http://u:p@a:81/y");

  const Url opaque = *Url::parse("mailto:a@b?s=1");
  EXPECT_EQ(join(opaque, "#f")->href(), "mailto:a@b?s=1#f");
  EXPECT_EQ(join(opaque, "x").error(), "invalid url: relative url with an opaque base");
}

TEST(Url, ExposesComponents) {
  const Url url = *Url::parse("https://user:pw@Example.com:8443/a/b/?q=1#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.host_kind(), HostKind::domain);
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path(), "/a/b/");
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(url.query(), "q=1");
  EXPECT_EQ(url.fragment(), "frag");
  EXPECT_EQ(url.origin(), "https://example.com:8443");
  EXPECT_TRUE(url.is_special());

  const Url ws = *Url::parse("ws://[::1]");
  EXPECT_EQ(ws.host(), "[::1]");
  EXPECT_EQ(ws.host_kind(), HostKind::ipv6);
  EXPECT_EQ(ws.port(), std::nullopt);
  EXPECT_EQ(ws.port_or_default(), 80);
  EXPECT_EQ(ws.query(), std::nullopt);
  EXPECT_EQ(ws.origin(), "ws://[::1]");
  EXPECT_EQ(Url::parse("wss://10.0.0.1")->port_or_default(), 443);
  EXPECT_EQ(Url::parse("wss://10.0.0.1")->host_kind(), HostKind::ipv4);

  const Url tel = *Url::parse("tel:+1-555-0100");
  EXPECT_TRUE(tel.has_opaque_path());
  EXPECT_EQ(tel.path(), "+1-555-0100");
  EXPECT_EQ(tel.host_kind(), HostKind::none);
  EXPECT_EQ(tel.port_or_default(), std::nullopt);
  EXPECT_EQ(tel.origin(), "null");
}

TEST(Url, SettersEncodeAndReserialize) {
  Url url = *Url::parse("http://h/p?old#frag");
  url.set_query("a b&c='d'");
  EXPECT_EQ(url.href(), "http://h/p?a%20b&c=%27d%27#frag");
  url.set_fragment(std::nullopt);
  url.set_query(std::nullopt);
  EXPECT_EQ(url.href(), "http://h/p");
  url.set_query("");
  url.set_fragment("x y");
  EXPECT_EQ(url.href(), "http://h/p?#x%20y");
  EXPECT_EQ(url, *Url::parse("http://h/p?#x y"));
}

TEST(Url, PercentEncodeSetsNest) {
  const std::string all = " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~*-._az09";
  const struct {
    EncodeSet set;
    const char* expected;
  } cases[] = {
      {EncodeSet::c0_control, " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~*-._az09"},
      {EncodeSet::fragment, "%20%22#%3C%3E?%60{}/:;=@[\\]^|$%&+,!'()~*-._az09"},
      {EncodeSet::query, "%20%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!'()~*-._az09"},
      {EncodeSet::special_query, "%20%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!%27()~*-._az09"},
      {EncodeSet::path, "%20%22%23%3C%3E%3F%60%7B%7D/:;=@[\\]^|$%&+,!'()~*-._az09"},
      {EncodeSet::userinfo, "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!'()~*-._az09"},
      {EncodeSet::component,
       "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C!'()~*-._az09"},
      {EncodeSet::form,
       "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C%21%27%28%29%7E*-._az09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.set));
    EXPECT_EQ(percent_encode(all, c.set), c.expected);
    EXPECT_EQ(percent_decode(percent_encode(all, c.set)), all);
  }
  EXPECT_EQ(percent_encode("\x01\x7F\xC3\xA9", EncodeSet::c0_control), "%01%7F%C3%A9");
  EXPECT_EQ(percent_decode("%41%zz%4%c3%a9%"), "A%zz%4\xC3\xA9%");
}

TEST(Url, FormEncodingFollowsTheUrlencodedSerializer) {
  EXPECT_EQ(form_urlencode({{"a b", "c&d=e"}, {"\xC3\xA9", "*-._~!+"}, {"", ""}}),
            "a+b=c%26d%3De&%C3%A9=*-._%7E%21%2B&=");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"q", "x y"}, {"lang", "en"}};
  EXPECT_EQ(form_urlencode(pairs), "q=x+y&lang=en");
  EXPECT_EQ(form_urldecode(form_urlencode(pairs)), pairs);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a b", "c&d"}, {"x", ""}, {"%zz", "\xC3\xA9"}, {"bad", "\xEF\xBF\xBD"}, {"k", "v=w"}};
  EXPECT_EQ(form_urldecode("a+b=c%26d&&x&%zz=%C3%A9&bad=%FF&k=v=w&"), expected);
}

}  // namespace
