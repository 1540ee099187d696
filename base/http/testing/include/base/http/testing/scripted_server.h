// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: replies in
// order, records what it received, and can delay, trickle, stall or hang up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"

namespace base::http::testing {

// A request as the server read it off the wire (body de-chunked).
struct RecordedRequest {
  std::string method{};
  std::string target{};   // as in the request line: "/path?query" or an absolute URL (proxies)
  std::string version{};  // "HTTP/1.1"
  Headers headers{};
  std::string body{};
};

// What the server does with one request: a list of steps run in order on the
// connection's thread. After the last step the connection stays open for the
// next request unless a step closed it.
class Reply {
 public:
  // A whole response with Content-Length and `body`.
  [[nodiscard]] static Reply response(int status, std::string body = {}, Headers headers = {});
  // Only the status line and headers; the body follows in later steps, chunked
  // (Transfer-Encoding: chunked added) unless `chunked` is false.
  [[nodiscard]] static Reply head(int status, Headers headers = {}, bool chunked = true);

  Reply& write(std::string bytes);                // raw bytes, as given
  Reply& chunk(std::string data);                 // one chunk of a chunked body
  Reply& end_chunks();                            // the last chunk
  Reply& delay(std::chrono::milliseconds time);   // ends early when the server stops
  Reply& run(std::function<void()> action);       // runs `action` between steps
  Reply& stall();   // holds the connection until the client closes it or the server stops
  Reply& close();   // closes the connection

  struct Write { std::string bytes; };
  struct Delay { std::chrono::milliseconds time; };
  struct Run { std::function<void()> action; };
  struct Stall {};
  struct Close {};
  using Step = std::variant<Write, Delay, Run, Stall, Close>;

  [[nodiscard]] const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// PEM certificate chain and key for a TLS server.
struct ServerTls {
  std::string cert_pem{};
  std::string key_pem{};
};

// Listens on 127.0.0.1 with a port the system picks, one thread per connection.
// Replies are used in the order added, whatever connection a request came on;
// when none is left the server answers 500 and closes. All members are
// thread-safe. Destruction stops the server and joins its threads.
class ScriptedServer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedServer>> start(std::optional<ServerTls> tls = std::nullopt);
  // A TLS server on a fresh test PKI whose CA the whole process trusts from then on: the
  // CA goes to `ca_dir`/ca.pem, which SSL_CERT_FILE names.
  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedServer>> start_trusted(const std::filesystem::path& ca_dir);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" ("https://" with TLS).
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  void add_reply(Reply reply);
  // Every request read so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Blocks until at least `count` requests were read or `timeout` passed.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // How many connections were accepted (TLS handshakes included or not).
  [[nodiscard]] std::size_t connections() const;

  // Stops accepting, wakes delays and stalls, closes connections, joins threads.
  void stop();

 private:
  struct Impl;
  explicit ScriptedServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http::testing
