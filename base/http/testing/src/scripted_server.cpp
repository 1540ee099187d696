// Scripted HTTP/1.1 test server over POSIX sockets, TLS through OpenSSL.
#include "base/http/testing/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/http/testing/test_pki.h"

namespace base::http::testing {

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = text.substr(0, text.find(';'));  // chunk extensions
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string status_block(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [name, value] : headers.fields()) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One accepted connection: a socket and, with TLS, its session.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::string buffer;  // bytes read but not parsed yet

  // Reads some bytes into `buffer`; false on end of stream or error.
  bool fill() {
    char chunk[16 * 1024];
    ssize_t n = 0;
    if (ssl != nullptr) {
      n = SSL_read(ssl, chunk, sizeof chunk);
    } else {
      do {
        n = ::recv(fd, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = 0;
      if (ssl != nullptr) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `buffer` holds `count` bytes.
  bool need(std::size_t count) {
    while (buffer.size() < count) {
      if (!fill()) return false;
    }
    return true;
  }

  // Reads one line ending in CRLF (without it).
  std::optional<std::string> line() {
    for (;;) {
      const auto end = buffer.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return out;
      }
      if (buffer.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }

  void hang_up() {
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

Reply Reply::response(int status, std::string body, Headers headers) {
  headers.set("Content-Length", std::to_string(body.size()));
  Reply r;
  r.steps_.emplace_back(Write{status_block(status, headers) + body});
  return r;
}

Reply Reply::head(int status, Headers headers, bool chunked) {
  if (chunked) headers.set("Transfer-Encoding", "chunked");
  Reply r;
  r.steps_.emplace_back(Write{status_block(status, headers)});
  return r;
}

Reply& Reply::write(std::string bytes) {
  steps_.emplace_back(Write{std::move(bytes)});
  return *this;
}

Reply& Reply::chunk(std::string data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  steps_.emplace_back(Write{std::string(size) + data + "\r\n"});
  return *this;
}

Reply& Reply::end_chunks() { return write("0\r\n\r\n"); }

Reply& Reply::delay(std::chrono::milliseconds time) {
  steps_.emplace_back(Delay{time});
  return *this;
}

Reply& Reply::run(std::function<void()> action) {
  steps_.emplace_back(Run{std::move(action)});
  return *this;
}

Reply& Reply::stall() {
  steps_.emplace_back(Stall{});
  return *this;
}

Reply& Reply::close() {
  steps_.emplace_back(Close{});
  return *this;
}

struct ScriptedServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::deque<Reply> replies;
  std::vector<RecordedRequest> requests;
  std::list<Connection> connections;  // stable addresses for the connection threads

  ~Impl() {
    stop();
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    // The acceptor is gone, so the list no longer grows; shut down late arrivals too.
    {
      std::lock_guard lock(mutex);
      for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : connections) {
      if (c.thread.joinable()) c.thread.join();
      if (c.ssl != nullptr) SSL_free(c.ssl);
      ::close(c.fd);
    }
    connections.clear();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      Connection& c = connections.emplace_back();
      c.fd = fd;
      c.thread = std::thread([this, &c] { serve(c); });
    }
  }

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  std::optional<RecordedRequest> read_request(Connection& c) {
    RecordedRequest r;
    auto request_line = c.line();
    if (!request_line) return std::nullopt;
    const auto sp1 = request_line->find(' ');
    const auto sp2 = request_line->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    r.method = request_line->substr(0, sp1);
    r.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = request_line->substr(sp2 + 1);
    for (;;) {
      auto header = c.line();
      if (!header) return std::nullopt;
      if (header->empty()) break;
      const auto colon = header->find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string_view view(*header);
      r.headers.add(std::string(trim(view.substr(0, colon))), std::string(trim(view.substr(colon + 1))));
    }
    if (auto expect = r.headers.get("expect"); expect && iequals(*expect, "100-continue")) {
      if (!c.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    if (auto te = r.headers.get("transfer-encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        auto size_line = c.line();
        if (!size_line) return std::nullopt;
        const auto parsed = parse_size(*size_line, 16);
        if (!parsed) return std::nullopt;
        const std::size_t size = *parsed;
        if (size == 0) {
          while (true) {  // trailers up to the blank line
            auto trailer = c.line();
            if (!trailer) return std::nullopt;
            if (trailer->empty()) break;
          }
          break;
        }
        if (!c.need(size + 2)) return std::nullopt;
        r.body.append(c.buffer, 0, size);
        c.buffer.erase(0, size + 2);
      }
    } else if (auto length = r.headers.get("content-length")) {
      const auto size = parse_size(*length, 10);
      if (!size || !c.need(*size)) return std::nullopt;
      r.body = c.buffer.substr(0, *size);
      c.buffer.erase(0, *size);
    }
    return r;
  }

  void serve(Connection& c) {
    if (tls != nullptr) {
      c.ssl = SSL_new(tls);
      if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        ::shutdown(c.fd, SHUT_RDWR);
        return;
      }
    }
    for (;;) {
      auto request = read_request(c);
      if (!request) break;
      std::optional<Reply> reply;
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(*request));
        if (!replies.empty()) {
          reply = std::move(replies.front());
          replies.pop_front();
        }
      }
      changed.notify_all();
      if (!reply) {
        static_cast<void>(c.write_all(status_block(500, {{"Content-Length", "17"}, {"Connection", "close"}}) +
                                      "no scripted reply"));
        break;
      }
      if (!play(c, *reply)) break;
    }
    c.hang_up();
    ERR_clear_error();
  }

  // Runs the steps of `reply`; false when the connection is done.
  bool play(Connection& c, const Reply& reply) {
    for (const auto& step : reply.steps()) {
      if (const auto* w = std::get_if<Reply::Write>(&step)) {
        if (!c.write_all(w->bytes)) return false;
      } else if (const auto* d = std::get_if<Reply::Delay>(&step)) {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, d->time, [&] { return stopping; })) return false;
      } else if (const auto* r = std::get_if<Reply::Run>(&step)) {
        if (r->action) r->action();
      } else if (std::holds_alternative<Reply::Stall>(step)) {
        while (c.fill()) c.buffer.clear();  // until the client hangs up or stop() shuts the socket
        return false;
      } else if (std::holds_alternative<Reply::Close>(step)) {
        return false;
      }
    }
    return !is_stopping();
  }
};

ScriptedServer::ScriptedServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptedServer::~ScriptedServer() = default;

base::Result<std::unique_ptr<ScriptedServer>> ScriptedServer::start_trusted(const std::filesystem::path& ca_dir) {
  auto pki = make_test_pki();
  if (!pki) return std::unexpected(pki.error());
  const auto ca = ca_dir / "ca.pem";
  if (auto written = write_text_file(ca, pki->ca.cert_pem); !written) return std::unexpected(written.error());
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  return start(ServerTls{pki->server.cert_pem, pki->server.key_pem});
}

base::Result<std::unique_ptr<ScriptedServer>> ScriptedServer::start(std::optional<ServerTls> tls) {
  // A client hanging up mid-write must not kill the test with SIGPIPE (OpenSSL
  // writes with plain write(2)).
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }

  auto impl = std::make_unique<Impl>();
  if (tls) {
    impl->tls = SSL_CTX_new(TLS_server_method());
    if (impl->tls == nullptr) return base::fail("start test server", "SSL_CTX_new failed");
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(impl->tls, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(impl->tls, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) {
      ERR_clear_error();
      return base::fail("start test server", "cannot load certificate or key");
    }
  }

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return base::fail("start test server", errno_text());
  const int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    return base::fail("start test server", errno_text());
  }
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::fail("start test server", errno_text());
  }
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(impl)));
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url(std::string_view path) const {
  return std::string(impl_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

void ScriptedServer::add_reply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

void ScriptedServer::stop() { impl_->stop(); }

}  // namespace base::http::testing
