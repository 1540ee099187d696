// The program's HTTP client: buffered and streaming requests over libcurl, with
// time-outs, cancellation, multipart uploads, TLS on the system roots and a proxy seam.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http/headers.h"

namespace base::http {

// What went wrong, for callers that map transport failures to their own errors.
enum class ErrorKind {
  connect,    // name resolution or TCP connect failed (also to a proxy)
  timeout,    // connect, total or idle time-out reached
  tls,        // handshake or certificate verification failed
  cancelled,  // the stop token fired or a streaming receiver asked to stop
  other,      // invalid request, protocol error, connection lost, body too large ...
};

[[nodiscard]] std::string_view to_string(ErrorKind kind);

// A transport failure. `message` reads "step: cause" and names the host, never
// the full URL (queries may carry keys).
struct HttpError {
  ErrorKind kind = ErrorKind::other;
  std::string message{};
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// One part of a multipart/form-data body. `data` holds raw octets.
struct MultipartPart {
  std::string name{};
  std::optional<std::string> filename{};      // sent as filename="..." when set
  std::optional<std::string> content_type{};  // the part's Content-Type when set
  std::string data{};

  // A plain form field.
  [[nodiscard]] static MultipartPart field(std::string name, std::string value);
  // A file part made of `bytes`.
  [[nodiscard]] static MultipartPart file(std::string name, std::string filename,
                                          std::string content_type, std::span<const std::byte> bytes);
};

// A multipart/form-data body; the client writes the boundary and Content-Type.
struct Multipart {
  std::vector<MultipartPart> parts{};
};

// Raw body octets (a std::string holds any bytes, including NUL) or a form.
using Body = std::variant<std::string, Multipart>;

// Bytes as a body string.
[[nodiscard]] std::string bytes_body(std::span<const std::byte> bytes);

// Aborts a transfer whose average speed stays below `bytes_per_second` for `window`.
struct LowSpeedLimit {
  std::int64_t bytes_per_second = 1;
  std::chrono::seconds window{30};
};

// One request. Plain value; the client only reads it.
struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // sent in order; no Content-Type is added unless given (forms excepted)
  Body body{};
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit for the whole exchange; std::nullopt means none (long streams).
  std::optional<std::chrono::milliseconds> total_timeout{std::chrono::milliseconds(60'000)};
  // Fails the transfer (ErrorKind::timeout) when nothing arrives for this long:
  // counted from the start, then from each header line or body chunk.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  std::optional<LowSpeedLimit> low_speed{};
  bool follow_redirects = false;  // at most kMaxRedirects, http and https only
  // Proxy for this request ("http://host:port", "socks5h://..."); overrides the
  // client's proxy resolver. An empty string means explicitly no proxy.
  std::optional<std::string> proxy{};
  // Limit for a buffered body (send); larger bodies fail with ErrorKind::other.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // When stop is requested the transfer ends within a few milliseconds, reported
  // as ErrorKind::cancelled.
  std::stop_token cancel{};

  static constexpr long kMaxRedirects = 10;
};

// A complete response; 4xx and 5xx statuses are responses too.
struct Response {
  int status = 0;
  Headers headers{};  // of the final response (after followed redirects)
  std::string body{};
};

// Picks the proxy for a request: a URL, "" for none, or std::nullopt for none.
using ProxyResolver = std::function<std::optional<std::string>(const Request&)>;

struct ClientOptions {
  // CA bundle used to verify servers. When unset, SSL_CERT_FILE (read once when
  // the client is built) if set, else the system roots. Verification is always on.
  std::optional<std::string> ca_file{};
  ProxyResolver proxy_resolver{};  // may also be installed later with set_proxy_resolver
  std::string user_agent{};        // sent when not empty and the request has none
  std::size_t max_idle_handles = 4;  // transfer handles (and their connections) kept for reuse
};

// Streaming receivers. `on_headers` runs once with the final status and headers
// before the first chunk; `on_chunk` gets body bytes as they arrive (chunked
// encoding already removed) and returns false to stop the transfer.
using OnHeaders = std::function<void(int status, const Headers& headers)>;
using OnChunk = std::function<bool(std::span<const std::byte> chunk)>;

// Thread-safe: any number of threads may call send/send_streaming at once; each
// call blocks its caller until the transfer ends and runs the streaming callbacks
// on that same thread. Connections, DNS answers and TLS sessions are reused across
// calls. The client must outlive every call in progress.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole response. Fails only on transport errors.
  [[nodiscard]] HttpResult<Response> send(const Request& request);

  // Sends `request` and hands the body to `on_chunk` as it arrives. Returns the
  // final status. A receiver returning false ends with ErrorKind::cancelled.
  [[nodiscard]] HttpResult<int> send_streaming(const Request& request, const OnHeaders& on_headers,
                                               const OnChunk& on_chunk);

  // Installs (or clears, with an empty function) the proxy resolver used for
  // requests without an explicit proxy. Safe while other threads send.
  void set_proxy_resolver(ProxyResolver resolver);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
