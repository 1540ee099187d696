// The WHATWG URL parsing algorithm restricted to the schemes we use, written as plain
// functions over the states the standard names (scheme, authority, host, port, path,
// query, fragment, relative). Validation errors the standard only reports are ignored
// as it says; failures are returned as "invalid url: <reason>".
#include "base/url.h"

#include <array>

#include "base/text.h"

namespace base::url {
namespace {

std::unexpected<std::string> invalid(std::string_view reason) { return fail("invalid url", reason); }

struct SchemeInfo {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
  bool special;
};

constexpr std::array<SchemeInfo, 6> kSchemes{{
    {"http", 80, true},
    {"https", 443, true},
    {"ws", 80, true},
    {"wss", 443, true},
    {"mailto", std::nullopt, false},
    {"tel", std::nullopt, false},
}};

const SchemeInfo* find_scheme(std::string_view name) {
  for (const auto& s : kSchemes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// What only absolute_url_scheme parses: the standard's other special schemes (a file URL
// is taken as a special URL whose host may be empty), and any other scheme as mailto.
constexpr std::array<SchemeInfo, 3> kCheckedOnly{{
    {"ftp", 21, true},
    {"file", std::nullopt, true},
    {"", std::nullopt, false},
}};

const SchemeInfo* find_checked_only_scheme(std::string_view name) {
  for (const auto& s : kCheckedOnly) {
    if (s.name == name || s.name.empty()) return &s;
  }
  return nullptr;
}

bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;
  const auto has = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return has(" \"<>`");
    case EncodeSet::query: return has(" \"#<>");
    case EncodeSet::special_query: return has(" \"#<>'");
    case EncodeSet::path: return has(" \"#<>?`{}");
    case EncodeSet::userinfo: return has(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::component: return has(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form: return has(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set, bool space_as_plus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (space_as_plus && b == ' ') {
      out.push_back('+');
    } else if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_single_dot(std::string_view s) { return s == "." || text::equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ignore_ascii_case(s, ".%2e") || text::equals_ignore_ascii_case(s, "%2e.") ||
         text::equals_ignore_ascii_case(s, "%2e%2e");
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The IPv4 number parser: decimal, 0-prefixed octal or 0x-prefixed hex. Values that do
// not fit 32 bits saturate above 2^32 so that the range checks reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > (1ULL << 33)) value = 1ULL << 33;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("invalid ipv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return invalid("invalid ipv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("invalid ipv4 address");
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("invalid ipv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 255) + '.' +
         std::to_string(address >> 8 & 255) + '.' + std::to_string(address & 255);
}

// The standard's IPv6 parser (with "::" compression and a trailing dotted IPv4 part),
// then its serializer: lower-case hex, the first longest run of two or more zero
// pieces written as "::".
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto bad = [] { return invalid("invalid ipv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (in[p] == ':') {
      if (compress >= 0) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (p < in.size()) {
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_ascii_digit(at(p))) return bad();
        int ipv4_piece = -1;
        while (is_ascii_digit(at(p))) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p == in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = v >> shift & 15;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

struct Host {
  std::string text;
  HostKind kind;
};

// The host parser for special schemes. Domains are percent-decoded, checked for
// forbidden code points and lower-cased; a domain ending in a number is an IPv4 address.
Result<Host> parse_host(std::string_view in) {
  if (in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return invalid("invalid ipv6 address");
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::unexpected(std::move(v6.error()));
    return Host{std::move(*v6), HostKind::ipv6};
  }
  std::string domain = percent_decode(in);
  for (char& c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return invalid("international domain names are not supported");
    if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return invalid("invalid domain character");
    }
    c = text::ascii_lower(c);
  }
  if (domain.empty()) return invalid("empty host");
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(std::move(v4.error()));
    return Host{std::move(*v4), HostKind::ipv4};
  }
  return Host{std::move(domain), HostKind::domain};
}

// The opaque-host parser of the other schemes: a bracketed IPv6 address, or any text
// without a forbidden host code point, percent-encoded with the C0 control set (empty
// is allowed).
Result<Host> parse_opaque_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return invalid("invalid ipv6 address");
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::unexpected(std::move(v6.error()));
    return Host{std::move(*v6), HostKind::ipv6};
  }
  for (const char c : in) {
    if (c == '\0' || std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return invalid("invalid host character");
    }
  }
  std::string host;
  append_encoded(host, in, EncodeSet::c0_control);
  return Host{std::move(host), HostKind::opaque};
}

// Strips leading and trailing C0 controls and spaces, removes tabs and newlines, and
// replaces invalid UTF-8 (the standard works on scalar values).
std::string preprocess(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
  }
  if (!text::is_valid_utf8(out)) out = text::from_utf8_lossy(out);
  return out;
}

}  // namespace

// One parse of one input; fills `url_` state by state.
class Parser {
 public:
  Parser(std::string input, const Url* base, bool any_scheme = false)
      : in_(std::move(input)), base_(base), any_scheme_(any_scheme) {}

  Result<Url> run() {
    if (auto st = parse(); !st) return std::unexpected(std::move(st.error()));
    url_.serialize();
    return std::move(url_);
  }

 private:
  char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
  bool eof(std::size_t i) const { return i >= in_.size(); }
  // A path separator: '/', and for the special schemes '\\' too.
  bool is_slash(std::size_t i) const { return !eof(i) && (in_[i] == '/' || (special_ && in_[i] == '\\')); }

  Status parse() {
    std::size_t p = 0;
    std::optional<std::string> scheme;
    if (is_ascii_alpha(at(0))) {
      std::size_t i = 1;
      while (i < in_.size() && (is_ascii_alpha(in_[i]) || is_ascii_digit(in_[i]) || in_[i] == '+' ||
                                in_[i] == '-' || in_[i] == '.')) {
        ++i;
      }
      if (at(i) == ':') {
        scheme = text::to_ascii_lower(std::string_view(in_).substr(0, i));
        p = i + 1;
      }
    }
    if (!scheme) return no_scheme();
    const SchemeInfo* info = find_scheme(*scheme);
    if (info == nullptr && any_scheme_) info = find_checked_only_scheme(*scheme);
    if (info == nullptr) return invalid("unsupported scheme `" + *scheme + "`");
    empty_host_allowed_ = !info->special || info->name == "file";
    default_port_ = info->default_port;
    url_.scheme_ = std::move(*scheme);
    special_ = info->special;
    if (!special_) {
      // "scheme://authority/path", "scheme:/path" or "scheme:opaque".
      if (at(p) == '/') {
        if (at(p + 1) == '/') return authority(p + 2);
        path(p + 1);
        return {};
      }
      url_.opaque_ = true;
      return opaque_path(p);
    }
    if (base_ != nullptr && base_->scheme_ == url_.scheme_ && !(is_slash(p) && is_slash(p + 1))) {
      return relative(p);
    }
    while (is_slash(p)) ++p;
    return authority(p);
  }

  Status no_scheme() {
    if (base_ == nullptr) return invalid("relative url without a base");
    special_ = base_->is_special();
    empty_host_allowed_ = !special_;
    default_port_ = base_->port_or_default();
    if (base_->opaque_) {
      if (at(0) != '#') return invalid("relative url with an opaque base");
      url_.scheme_ = base_->scheme_;
      url_.opaque_ = true;
      url_.opaque_path_ = base_->opaque_path_;
      url_.query_ = base_->query_;
      fragment(1);
      return {};
    }
    url_.scheme_ = base_->scheme_;
    return relative(0);
  }

  void copy_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  Status relative(std::size_t p) {
    if (is_slash(p)) {
      if (is_slash(p + 1)) {
        p += 2;
        while (special_ && is_slash(p)) ++p;
        return authority(p);
      }
      copy_authority();
      path(p + 1);
      return {};
    }
    copy_authority();
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (at(p) == '?') {
      url_.query_.emplace();
      query(p + 1);
    } else if (at(p) == '#') {
      fragment(p + 1);
    } else if (!eof(p)) {
      url_.query_.reset();
      if (!url_.segments_.empty()) url_.segments_.pop_back();
      path(p);
    }
    return {};
  }

  Status authority(std::size_t p) {
    std::size_t end = p;
    while (!eof(end) && !is_slash(end) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view auth = std::string_view(in_).substr(p, end - p);
    const std::size_t at_sign = auth.rfind('@');
    if (at_sign != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, at_sign);
      const std::size_t colon = userinfo.find(':');
      append_encoded(url_.username_, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) {
        append_encoded(url_.password_, userinfo.substr(colon + 1), EncodeSet::userinfo);
      }
      auth.remove_prefix(at_sign + 1);
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = auth.substr(0, colon);
    // Only the other schemes may leave the host empty, and then without a port.
    if (host_text.empty() &&
        (!empty_host_allowed_ || colon != std::string_view::npos || at_sign != std::string_view::npos)) {
      return invalid("empty host");
    }
    if (host_text.empty() && special_) {
      path(is_slash(end) ? end + 1 : end);
      return {};
    }
    auto host = special_ ? parse_host(host_text) : parse_opaque_host(host_text);
    if (!host) return std::unexpected(std::move(host.error()));
    url_.host_ = std::move(host->text);
    url_.host_kind_ = host->kind;
    if (colon != std::string_view::npos) {
      const std::string_view digits = auth.substr(colon + 1);
      std::uint32_t port = 0;
      for (const char c : digits) {
        if (!is_ascii_digit(c)) return invalid("invalid port number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return invalid("invalid port number");
      }
      if (!digits.empty() && port != default_port_) {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
    }
    // Path start state: one leading slash belongs to the path; a special URL's path is
    // never empty, another's may be.
    if (is_slash(end)) {
      path(end + 1);
    } else if (special_) {
      path(end);
    } else {
      after_path(end);
    }
    return {};
  }

  // Path state; appends to the segments already in `url_` (relative references).
  void path(std::size_t p) {
    std::string buffer;
    while (true) {
      const bool at_end = eof(p) || in_[p] == '?' || in_[p] == '#';
      if (at_end || is_slash(p)) {
        if (is_double_dot(buffer)) {
          if (!url_.segments_.empty()) url_.segments_.pop_back();
          if (!is_slash(p)) url_.segments_.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!is_slash(p)) url_.segments_.emplace_back();
        } else {
          url_.segments_.push_back(std::move(buffer));
        }
        buffer.clear();
        if (at_end) break;
        ++p;
        continue;
      }
      append_encoded(buffer, std::string_view(in_).substr(p, 1), EncodeSet::path);
      ++p;
    }
    after_path(p);
  }

  // The query or fragment that may follow a path at `p`.
  void after_path(std::size_t p) {
    if (at(p) == '?') {
      url_.query_.emplace();
      query(p + 1);
    } else if (at(p) == '#') {
      fragment(p + 1);
    }
  }

  Status opaque_path(std::size_t p) {
    std::size_t end = p;
    while (!eof(end) && in_[end] != '?' && in_[end] != '#') ++end;
    append_encoded(url_.opaque_path_, std::string_view(in_).substr(p, end - p), EncodeSet::c0_control);
    if (at(end) == '?') {
      url_.query_.emplace();
      query(end + 1);
    } else if (at(end) == '#') {
      fragment(end + 1);
    }
    return {};
  }

  void query(std::size_t p) {
    const std::size_t end = std::min(in_.find('#', p), in_.size());
    append_encoded(*url_.query_, std::string_view(in_).substr(p, end - p),
                   special_ ? EncodeSet::special_query : EncodeSet::query);
    if (end < in_.size()) fragment(end + 1);
  }

  void fragment(std::size_t p) {
    url_.fragment_.emplace();
    if (p < in_.size()) append_encoded(*url_.fragment_, std::string_view(in_).substr(p), EncodeSet::fragment);
  }

  std::string in_;
  const Url* base_;
  bool any_scheme_;
  bool special_ = true;
  bool empty_host_allowed_ = false;
  std::optional<std::uint16_t> default_port_;
  Url url_;
};

Result<Url> Url::parse(std::string_view input) { return Parser(preprocess(input), nullptr).run(); }

Result<Url> Url::parse(std::string_view input, const Url& base) { return Parser(preprocess(input), &base).run(); }

Result<Url> join(const Url& base, std::string_view relative) { return Url::parse(relative, base); }

std::optional<std::string> absolute_url_scheme(std::string_view input) {
  auto url = Parser(preprocess(input), nullptr, true).run();
  if (!url) return std::nullopt;
  return std::string(url->scheme());
}

void Url::serialize() {
  href_ = scheme_;
  href_.push_back(':');
  if (host_kind_ != HostKind::none) {
    href_.append("//");
    if (!username_.empty() || !password_.empty()) {
      href_.append(username_);
      if (!password_.empty()) href_.append(":").append(password_);
      href_.push_back('@');
    }
    href_.append(host_);
    if (port_) href_.append(":").append(std::to_string(*port_));
  } else if (!opaque_ && segments_.size() > 1 && segments_.front().empty()) {
    href_.append("/.");  // keeps "//x" of a path without a host from reading as an authority
  }
  href_.append(path());
  if (query_) href_.append("?").append(*query_);
  if (fragment_) href_.append("#").append(*fragment_);
}

std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  for (const auto& segment : segments_) out.append("/").append(segment);
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_;
  return find_scheme(scheme_)->default_port;
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::is_special() const noexcept {
  const SchemeInfo* info = find_scheme(scheme_);
  return info != nullptr && info->special;
}

std::string Url::origin() const {
  if (!is_special()) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out.append(":").append(std::to_string(*port_));
  return out;
}

void Url::set_query(std::optional<std::string_view> query) {
  query_.reset();
  if (query) {
    query_.emplace();
    append_encoded(*query_, *query, is_special() ? EncodeSet::special_query : EncodeSet::query);
  }
  serialize();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  fragment_.reset();
  if (fragment) {
    fragment_.emplace();
    append_encoded(*fragment_, *fragment, EncodeSet::fragment);
  }
  serialize();
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  append_encoded(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  append_encoded(out, name, EncodeSet::form, true);
  out.push_back('=');
  append_encoded(out, value, EncodeSet::form, true);
}

std::string decode_form_part(std::string_view part) {
  std::string plus_as_space(part);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return text::from_utf8_lossy(percent_decode(plus_as_space));
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) append_pair(out, name, value);
  return out;
}

std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) append_pair(out, name, value);
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string_view piece : split(text, '&')) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_part(name), decode_form_part(value));
  }
  return pairs;
}

}  // namespace base::url
