// The browser sign-in callback listener on Boost.Beast: loopback bind, the two routes,
// the event, the pages and the main-window restore.
#include "app_lib/account/auth_callback.h"

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app_lib/platform_window_host.h"
#include "base/close_on_exec.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/main_thread.h"

namespace app_lib::murmex_auth_callback {
namespace {

constexpr base::log::Target kAuthCallbackLog{"app_lib::murmex_auth_callback"};
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Per connection: a request's header and body must arrive within this time, and an idle
// kept-alive connection is closed after it.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;
constexpr int kRequestsPerConnection = 100;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr std::string_view kMissingParameterPage =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Murmex 登录失败</title>\n</head>\n<body>\n"
    "<p>Murmex 登录回调缺少必要参数，请回到 Murmex 重新登录。</p>\n</body>\n</html>\n";

constexpr std::string_view kSuccessPage =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Murmex 登录完成</title>\n<style>\n"
    "html,body{height:100%;margin:0}\n"
    "body{display:flex;align-items:center;justify-content:center;"
    "background:linear-gradient(160deg,#f4f5f7 0%,#e3e6ea 100%);"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",\"PingFang SC\",\"Noto Sans CJK SC\",sans-serif;"
    "font-size:16px;color:#1f2933}\n"
    ".card{box-sizing:border-box;width:100%;max-width:440px;margin:24px;padding:40px 32px;text-align:center;"
    "border-radius:20px;background:rgba(255,255,255,0.72);box-shadow:0 12px 40px rgba(15,23,42,0.10)}\n"
    ".badge{width:56px;height:56px;margin:0 auto 20px;border-radius:50%;background:#14b8a6;color:#fff;"
    "font-size:30px;line-height:56px}\n"
    "h1{margin:0 0 12px;font-size:22px}\np{margin:0;line-height:1.6;color:#52606d}\n"
    "</style>\n</head>\n<body>\n<main class=\"card\">\n<div class=\"badge\">✓</div>\n"
    "<h1>Murmex 登录完成</h1>\n<p>正在回到 Murmex，你可以继续使用。</p>\n</main>\n</body>\n</html>\n";

CallbackResponse page(std::string_view body) {
  return CallbackResponse{.status = 200, .content_type = std::string(kHtml), .body = std::string(body)};
}

CallbackResponse handle_callback(const AppHandle& app, std::string_view query) {
  auto parsed = parse_callback_query(query);
  if (!parsed) {
    return CallbackResponse{.status = 400,
                            .content_type = "text/plain; charset=utf-8",
                            .body = "Failed to deserialize query string: " + parsed.error()};
  }
  if (!parsed->code || !parsed->state) return page(kMissingParameterPage);
  (void)app.windows().emit_all(kCallbackEvent,
                               base::json::encode(MurmexAuthCallbackPayload{std::move(*parsed->code),
                                                                            std::move(*parsed->state)}));
  restore_main_window_after_callback(app);
  return CallbackResponse{.status = 303, .location = std::string(kSuccessPath)};
}

// What every connection shares: the handle, and the runtime that serves them.
struct Listener {
  AppHandle app;
  tcp::acceptor acceptor;
};

asio::awaitable<void> serve_connection(std::shared_ptr<Listener> listener, tcp::socket socket) {
  const std::shared_ptr<Listener> held = listener;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (int served = 0; served < kRequestsPerConnection; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    stream.expires_after(kReadTimeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto& request = parser.get();
    const bool head = request.method() == http::verb::head;
    CallbackResponse answer = handle_request(held->app, request.method_string(), request.target());

    http::response<http::string_body> response;
    response.version(request.version());
    response.result(static_cast<unsigned>(answer.status));
    if (answer.content_type) response.set(http::field::content_type, *answer.content_type);
    if (answer.location) response.set(http::field::location, *answer.location);
    if (answer.allow) response.set(http::field::allow, *answer.allow);
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (head) response.body().clear();  // the length of the GET answer stays
    stream.expires_after(kReadTimeout);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener) {
  const std::shared_ptr<Listener> held = listener;
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await held->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !held->acceptor.is_open()) {
        kAuthCallbackLog.warn("[MurmexAuth] callback server stopped: {}", ec.message());
        break;
      }
      // A connection lost before it was accepted, or no descriptor left: wait a little.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    base::set_close_on_exec(socket);
    (void)held->app.runtime().spawn(serve_connection(held, std::move(socket)));
  }
}

// The first loopback address of "localhost" that accepts a listener on port 0.
base::Result<tcp::acceptor> bind_localhost(const asio::any_io_executor& executor) {
  tcp::resolver resolver(executor);
  beast::error_code ec;
  auto results = resolver.resolve("localhost", "0", ec);
  std::vector<std::string> resolved;
  if (!ec) {
    for (const auto& entry : results) resolved.push_back(entry.endpoint().address().to_string());
  }
  std::optional<std::string> last_error;
  for (const std::string& text : bindable_addresses(resolved)) {
    const auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, 0);
    beast::error_code bind_ec;
    if (!acceptor.open(endpoint.protocol(), bind_ec)) {
      base::set_close_on_exec(acceptor);
      if (!acceptor.bind(endpoint, bind_ec) && !acceptor.listen(asio::socket_base::max_listen_connections, bind_ec)) {
        return acceptor;
      }
    }
    last_error = bind_ec.message();
  }
  return base::fail("bind Murmex auth callback listener", last_error.value_or("could not resolve to any address"));
}

// A decoded form piece: "+" is a space, then escapes.
base::Result<std::string> decode_form_piece(std::string_view piece) {
  std::string spaced(piece);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  std::string decoded = base::url::percent_decode(spaced);
  if (!base::text::is_valid_utf8(decoded)) return base::fail("invalid UTF-8 in a value");
  return decoded;
}

}  // namespace

base::Result<CallbackQuery> parse_callback_query(std::string_view query) {
  CallbackQuery out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto name = decode_form_piece(piece.substr(0, eq));
    auto value = decode_form_piece(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name) return std::unexpected(name.error());
    std::optional<std::string>* slot = *name == "code" ? &out.code : *name == "state" ? &out.state : nullptr;
    if (!slot) continue;
    if (!value) return std::unexpected(value.error());
    if (slot->has_value()) return base::fail("duplicate field `" + *name + "`");
    *slot = std::move(*value);
  }
  return out;
}

std::vector<std::string> bindable_addresses(const std::vector<std::string>& resolved) {
  std::vector<std::string> out;
  for (const std::string& text : resolved) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (!ec && address.is_loopback()) out.push_back(text);
  }
  return out;
}

std::string_view missing_parameter_page() { return kMissingParameterPage; }
std::string_view success_page() { return kSuccessPage; }

CallbackResponse handle_request(const AppHandle& app, std::string_view method, std::string_view target) {
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != kCallbackPath && path != kSuccessPath) return CallbackResponse{.status = 404};
  if (method != "GET" && method != "HEAD") return CallbackResponse{.status = 405, .allow = "GET,HEAD"};
  if (path == kSuccessPath) return page(kSuccessPage);
  return handle_callback(app, query);
}

void restore_main_window_after_callback(const AppHandle& app) {
  platform::MainThread* main = app.main_thread();
  if (!main) {
    kAuthCallbackLog.warn("[MurmexAuth] failed to schedule main window focus: no main thread");
    return;
  }
  auto posted = main->run_on_main_thread([app] {
    WindowHost& windows = app.windows();
    if (auto* platform_host = dynamic_cast<PlatformWindowHost*>(&windows)) {
      if (!platform_host->windows().exists("main")) {
        kAuthCallbackLog.warn("[MurmexAuth] main window not found after auth callback");
        return;
      }
    }
    (void)windows.focus("main");  // shows, unminimises and focuses, in that order
  });
  if (!posted) kAuthCallbackLog.warn("[MurmexAuth] failed to schedule main window focus: {}", posted.error());
}

base::Result<std::string> ensure_murmex_auth_callback_url(const AppHandle& app) {
  auto& state = app.state<MurmexAuthCallbackState>();
  {
    std::lock_guard lock(state.mu);
    if (state.url) return *state.url;
  }
  auto acceptor = bind_localhost(app.runtime().executor());
  if (!acceptor) return std::unexpected(acceptor.error());
  beast::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return base::fail("read Murmex auth callback listener address", ec.message());
  }
  std::string url = "http://localhost:" + std::to_string(local.port()) + std::string(kCallbackPath);
  auto listener = std::make_shared<Listener>(Listener{app, std::move(*acceptor)});
  (void)app.runtime().spawn(accept_loop(std::move(listener)));
  {
    std::lock_guard lock(state.mu);
    state.url = url;
  }
  kAuthCallbackLog.info("[MurmexAuth] callback server listening at {}", url);
  return url;
}

}  // namespace app_lib::murmex_auth_callback
