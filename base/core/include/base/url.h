// A small WHATWG URL parser and serializer for http, https, ws, wss, mailto and tel,
// plus percent-encoding and application/x-www-form-urlencoded helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::url {

// The percent-encode sets of the WHATWG URL standard, each a superset of the one
// before it (special_query adds ' to query; path adds ? ` { } to query).
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// Percent-encodes (upper-case hex) the bytes of `bytes` that are in `set`; a '%' is
// only encoded by the component and form sets, so existing escapes survive the others.
[[nodiscard]] std::string percent_encode(std::string_view bytes, EncodeSet set);

// Replaces each "%XX" (either case) by its byte; other '%' stay as they are. The result
// is bytes and need not be UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

// `opaque`: the host of a mailto or tel URL written with an authority ("mailto://x"),
// kept as written apart from percent-encoding; it may be empty.
enum class HostKind { none, domain, ipv4, ipv6, opaque };

// A parsed, normalised URL. A plain value; its text (`href`) is always the WHATWG
// serialization of its parts. Schemes: the special http, https, ws and wss (host
// required, default ports 80/443/80/443 dropped, host lower-cased, IPv4 forms
// normalised, bracketed IPv6 compressed, dot segments resolved) and mailto and tel,
// which have an opaque path ("mailto:a@b") or, in the standard's other forms, an opaque
// host ("mailto://x/y") or a path of segments ("tel:/x"). Hosts of the special schemes
// outside ASCII (internationalised domain names) are refused, as no IDNA mapping is done
// here.
class Url {
 public:
  // Errors read "invalid url: <reason>", e.g. "invalid url: empty host".
  [[nodiscard]] static Result<Url> parse(std::string_view input);
  // Parses `input` relative to `base` (references like "../a?b", "//host/x", "#f").
  [[nodiscard]] static Result<Url> parse(std::string_view input, const Url& base);

  [[nodiscard]] const std::string& href() const noexcept { return href_; }
  [[nodiscard]] std::string_view scheme() const noexcept { return scheme_; }
  [[nodiscard]] std::string_view username() const noexcept { return username_; }
  [[nodiscard]] std::string_view password() const noexcept { return password_; }
  // The serialized host: "example.com", "10.0.0.1" or "[::1]"; empty without one.
  [[nodiscard]] std::string_view host() const noexcept { return host_; }
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  // The port written in the URL, unless it was the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port written, else the scheme's default; nullopt for mailto and tel.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const noexcept;
  // "/a/b" (empty for "mailto://x"), or the opaque text ("user@example.com").
  [[nodiscard]] std::string path() const;
  // Segments of the path ("/a/b/" gives "a", "b", ""); empty if opaque.
  [[nodiscard]] const std::vector<std::string>& path_segments() const noexcept { return segments_; }
  [[nodiscard]] std::optional<std::string_view> query() const noexcept;
  [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;
  // http, https, ws or wss.
  [[nodiscard]] bool is_special() const noexcept;
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_; }
  // "https://example.com:8443" (no default port); "null" for mailto and tel.
  [[nodiscard]] std::string origin() const;

  // Replaces the query (text without '?', percent-encoded here with the scheme's query
  // set) or removes it with nullopt. Likewise for the fragment.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class Parser;
  Url() = default;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::vector<std::string> segments_;  // unless opaque
  std::string opaque_path_;            // mailto, tel without a path of segments
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `relative` resolved against `base`; the same as Url::parse(relative, base).
[[nodiscard]] Result<Url> join(const Url& base, std::string_view relative);

// The scheme (lower case) when the standard's parser takes `input` as an absolute URL
// of any scheme: the schemes above as Url::parse does, the other special ones (ftp,
// file) by the special rules, every other scheme by the rules of mailto and tel; none
// otherwise. Tells a malformed URL from a well-formed one of a scheme not served here.
[[nodiscard]] std::optional<std::string> absolute_url_scheme(std::string_view input);

// The WHATWG application/x-www-form-urlencoded serializer: names and values encoded
// with the form set, space as '+', pairs joined by '&' in the order given.
[[nodiscard]] std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
[[nodiscard]] std::string form_urlencode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The WHATWG urlencoded parser: never fails; '+' is space, escapes are decoded, bytes
// that are not UTF-8 become U+FFFD, empty pieces between '&' are skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace base::url
