// The procedure table of the local API and its two wire encodings (RPC under /rpc,
// the OpenAPI transport under /api), over a framework-free request/response pair.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "base/json/codec.h"

namespace app_lib::local_api {

// What every procedure receives: a fresh copy per call.
struct LocalApiContext {
  AppHandle app;
  std::string base_url;
};

// The description of the running server; all members text, in this order.
struct LocalApiInfo {
  std::string name = "Murmex Local API";
  std::string version = "0.1.0";
  std::string base_url;
  std::string rpc_prefix = "/rpc";
  std::string openapi_prefix = "/api";
  std::string openapi_document_path = "/openapi.json";
  std::string local_agent_events_path = "/events/local-agent";
  friend bool operator==(const LocalApiInfo&, const LocalApiInfo&) = default;
};
constexpr auto json_record(base::json::Tag<LocalApiInfo>) {
  using namespace base::json;
  using I = LocalApiInfo;
  return record<I>("LocalApiInfo", field("name", &I::name), field("version", &I::version),
                   field("baseUrl", &I::base_url), field("rpcPrefix", &I::rpc_prefix),
                   field("openapiPrefix", &I::openapi_prefix),
                   field("openapiDocumentPath", &I::openapi_document_path),
                   field("localAgentEventsPath", &I::local_agent_events_path));
}
[[nodiscard]] LocalApiInfo make_info(std::string base_url);

// The only error value of the local API. JSON: code, message, status, data (only when
// present), defined.
struct ErrorRecord {
  std::string code;
  std::string message;
  std::uint16_t status = 500;
  std::optional<base::json::Value> data{};
  bool defined = false;

  // Status from the code's table ("BAD_REQUEST" 400 ... any other code 500).
  [[nodiscard]] static ErrorRecord make(std::string code, std::string message);
  [[nodiscard]] static ErrorRecord internal(std::string message) {
    return make("INTERNAL_SERVER_ERROR", std::move(message));
  }
  [[nodiscard]] base::json::Value to_json() const;
  // The status to answer with: `status` when 100..999, else 500.
  [[nodiscard]] unsigned http_status() const noexcept;
  friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
};
[[nodiscard]] std::uint16_t status_for_code(std::string_view code) noexcept;

template <class T>
using ProcResult = std::expected<T, ErrorRecord>;

// Whether a procedure only reads state or changes it: a change is served by POST only,
// so that a foreign page's link or image can never trigger one.
enum class Access { read, change };

// The public route of a procedure; an empty method or path means internal.
struct Route {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  [[nodiscard]] bool is_public() const noexcept { return method.has_value() && path.has_value(); }
};

// The route of a public procedure from its catalog row; a key without a row stops the
// program ("missing public API catalog entry for <key>").
[[nodiscard]] Route api_route(std::string_view ns, std::string_view name);

// The record of a procedure that takes no input or gives no output.
struct Nothing {};

// Handlers run on the blocking pool (they may do file and database I/O); they receive
// the decoded input value and answer a JSON output or an error record.
using RawHandler = std::function<ProcResult<base::json::Value>(const LocalApiContext&, const base::json::Value&)>;
// Handlers that wait on other tasks (timers, child processes, locks held across a wait)
// run as the request's own task instead, so they hold no blocking thread while waiting.
using AsyncHandler =
    std::function<boost::asio::awaitable<ProcResult<base::json::Value>>(LocalApiContext, base::json::Value)>;

struct Procedure {
  std::string key;
  Access access = Access::read;
  Route route;
  bool has_input = false;
  bool has_output = false;
  // Exactly one of the two is set.
  RawHandler handler;
  AsyncHandler async_handler;
  // A synchronous handler that neither blocks nor waits (it only reads its context):
  // the server may run it on the request's own task instead of the blocking pool.
  bool runs_inline = false;
};

// Procedures by key, in registration order. Built once, then only read: safe to share
// between request threads.
class ProcedureTable {
 public:
  // Registers a procedure with typed input and output (Nothing for none). A second
  // registration of one key is a programming error.
  template <class In, class Out, class F>
  void add(std::string key, Access access, Route route, F fn);
  // The same for a handler that is a coroutine: `fn(ctx[, input])` answers an
  // awaitable of ProcResult<Out>. It must take its arguments by value and capture
  // nothing, since its frame outlives the call that started it.
  template <class In, class Out, class F>
  void add_async(std::string key, Access access, Route route, F fn);
  // add() for a handler that neither blocks nor waits (no file, database or lock held
  // for long): it may run on the request's own task (Procedure::runs_inline).
  template <class In, class Out, class F>
  void add_inline(std::string key, Access access, Route route, F fn);
  // Prefixes every key of `inner` with `ns` and a full stop.
  void nest(std::string_view ns, ProcedureTable inner);

  [[nodiscard]] const Procedure* find(std::string_view key) const;
  [[nodiscard]] const std::vector<Procedure>& procedures() const noexcept { return procedures_; }

 private:
  void insert(Procedure procedure);
  std::vector<Procedure> procedures_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// "Bad request: <reason>" for an input that does not read as the record.
[[nodiscard]] ErrorRecord bad_input(std::string_view reason);

namespace detail {
template <class In>
[[nodiscard]] ProcResult<In> decode_input(const base::json::Value& input) {
  if constexpr (std::is_same_v<In, Nothing>) {
    if (!input.is_null()) return std::unexpected(bad_input(base::json::invalid_type(input, "unit")));
    return Nothing{};
  } else {
    auto decoded = base::json::decode_value<In>(input);
    if (!decoded) return std::unexpected(bad_input(decoded.error()));
    return std::move(*decoded);
  }
}

template <class Out>
[[nodiscard]] boost::asio::awaitable<ProcResult<base::json::Value>> encode_when_done(
    boost::asio::awaitable<ProcResult<Out>> pending) {
  ProcResult<Out> out = co_await std::move(pending);
  if (!out) co_return std::unexpected(std::move(out.error()));
  if constexpr (std::is_same_v<Out, Nothing>) {
    co_return base::json::Value(nullptr);
  } else {
    co_return base::json::encode_value(*out);
  }
}
[[nodiscard]] boost::asio::awaitable<ProcResult<base::json::Value>> refused(ErrorRecord error);
}  // namespace detail

template <class In, class Out, class F>
void ProcedureTable::add_async(std::string key, Access access, Route route, F fn) {
  static_assert(std::is_empty_v<F> || std::is_pointer_v<F>, "an asynchronous handler captures nothing");
  Procedure p;
  p.key = std::move(key);
  p.access = access;
  p.route = std::move(route);
  p.has_input = !std::is_same_v<In, Nothing>;
  p.has_output = !std::is_same_v<Out, Nothing>;
  p.async_handler = [fn](LocalApiContext ctx,
                         base::json::Value raw) -> boost::asio::awaitable<ProcResult<base::json::Value>> {
    auto input = detail::decode_input<In>(raw);
    if (!input) return detail::refused(std::move(input.error()));
    if constexpr (std::is_same_v<In, Nothing>) {
      return detail::encode_when_done<Out>(fn(std::move(ctx)));
    } else {
      return detail::encode_when_done<Out>(fn(std::move(ctx), std::move(*input)));
    }
  };
  insert(std::move(p));
}

template <class In, class Out, class F>
void ProcedureTable::add(std::string key, Access access, Route route, F fn) {
  Procedure p;
  p.key = std::move(key);
  p.access = access;
  p.route = std::move(route);
  p.has_input = !std::is_same_v<In, Nothing>;
  p.has_output = !std::is_same_v<Out, Nothing>;
  p.handler = [fn = std::move(fn)](const LocalApiContext& ctx,
                                   const base::json::Value& raw) -> ProcResult<base::json::Value> {
    auto input = detail::decode_input<In>(raw);
    if (!input) return std::unexpected(std::move(input.error()));
    ProcResult<Out> out = [&] {
      if constexpr (std::is_same_v<In, Nothing>) {
        return fn(ctx);
      } else {
        return fn(ctx, std::move(*input));
      }
    }();
    if (!out) return std::unexpected(std::move(out.error()));
    if constexpr (std::is_same_v<Out, Nothing>) {
      return base::json::Value(nullptr);
    } else {
      return base::json::encode_value(*out);
    }
  };
  insert(std::move(p));
}

template <class In, class Out, class F>
void ProcedureTable::add_inline(std::string key, Access access, Route route, F fn) {
  const std::string name = key;
  add<In, Out>(std::move(key), access, std::move(route), std::move(fn));
  procedures_[index_.find(name)->second].runs_inline = true;
}

// One request as the router sees it. `target` is the path with its query, as received.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  // Set when reading the body failed (also when it exceeded the limit): the reason.
  std::optional<std::string> body_error;
};

struct HttpResponse {
  unsigned status = 200;
  // One of the server's constant types, so an answer allocates nothing for it.
  std::string_view content_type = "application/json";
  std::string body;
};

inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxFiles = 10;

// A request read as far as its procedure and input, before the procedure runs.
struct PendingCall {
  const Procedure* procedure = nullptr;
  base::json::Value input;
  bool rpc = true;  // the RPC envelope, else the OpenAPI transport's bare answer
};
// Either the answer already (a refused request) or the call to make.
using PreparedCall = std::variant<HttpResponse, PendingCall>;

// Runs a pending call's synchronous handler on the calling thread; every failure
// becomes an error record.
[[nodiscard]] ProcResult<base::json::Value> call_now(const PendingCall& call, const LocalApiContext& ctx);
// Runs a pending call's asynchronous handler on the calling task.
[[nodiscard]] boost::asio::awaitable<ProcResult<base::json::Value>> call_async(PendingCall call,
                                                                              LocalApiContext ctx);
// The answer of a call in its transport's form.
[[nodiscard]] HttpResponse finish_call(const PendingCall& call, ProcResult<base::json::Value> result);

// The RPC protocol: GET ?data= and POST envelopes, multipart included.
[[nodiscard]] PreparedCall prepare_rpc(const ProcedureTable& table, const HttpRequest& request);
// Serves the RPC protocol, blocking: runs the procedure on the calling thread (an
// asynchronous one through the runtime, so never from a runtime worker).
[[nodiscard]] HttpResponse serve_rpc(const ProcedureTable& table, const LocalApiContext& ctx,
                                     const HttpRequest& request);

// The route index of the OpenAPI transport, built once from a table.
class RouteIndex {
 public:
  explicit RouteIndex(const ProcedureTable& table);
  // The key of the first matching route, with the bound segments.
  [[nodiscard]] std::optional<std::pair<std::string, std::map<std::string, std::string>>> match(
      std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> pieces;
    std::string key;
  };
  std::vector<Entry> entries_;
};

// The OpenAPI transport; `request.target` has "/api" already removed.
[[nodiscard]] PreparedCall prepare_openapi(const ProcedureTable& table, const RouteIndex& index,
                                           const HttpRequest& request);
// Serves the OpenAPI transport, blocking, as serve_rpc.
[[nodiscard]] HttpResponse serve_openapi(const ProcedureTable& table, const RouteIndex& index,
                                         const LocalApiContext& ctx, const HttpRequest& request);

// Building blocks, exposed for their tests.
// Applies the envelope's meta entries to `input` (types 3 and 7 change it).
[[nodiscard]] ProcResult<base::json::Value> apply_meta(base::json::Value input, const base::json::Value& meta);
// Parses a nested query string ("a[b][0]=x"): objects and arrays of texts, at most 10 levels.
[[nodiscard]] base::Result<base::json::Value> parse_nested_query(std::string_view query);
// Reads `+` as space and %XX as the byte; a bad escape stays as written.
[[nodiscard]] std::string form_decode(std::string_view text);

}  // namespace app_lib::local_api
