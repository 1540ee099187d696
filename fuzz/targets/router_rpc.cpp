// The local API's request reading, up to the procedure's input: the RPC transport's
// GET ?data= and POST envelopes (JSON and multipart) and the OpenAPI transport's path,
// nested query and body. The first byte picks the transport and form.
#include <string>
#include <variant>

#include "app_lib/local_api/router.h"
#include "fuzz_support.h"

namespace {

using namespace app_lib::local_api;
using base::json::Value;

const ProcedureTable& echo_table() {
  static const ProcedureTable table = [] {
    ProcedureTable inner;
    inner.add<Value, Value>("listRecent", Access::read, api_route("agentSessions", "listRecent"),
                            [](const LocalApiContext&, Value in) -> ProcResult<Value> { return in; });
    inner.add<Value, Value>("change", Access::change, {},
                            [](const LocalApiContext&, Value in) -> ProcResult<Value> { return in; });
    ProcedureTable outer;
    outer.nest("agentSessions", std::move(inner));
    return outer;
  }();
  return table;
}

void check(const PreparedCall& prepared) {
  if (const auto* response = std::get_if<HttpResponse>(&prepared)) {
    murmex_fuzz::require(response->status >= 400 && response->status < 600, "a refusal is an error status");
  } else {
    murmex_fuzz::require(std::get<PendingCall>(prepared).procedure != nullptr, "a call names its procedure");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t selector = murmex_fuzz::take_selector(data, size);
  const std::string_view text = murmex_fuzz::text(data, size);
  const ProcedureTable& table = echo_table();
  HttpRequest request;
  switch (selector % 5) {
    case 0:
      request = {"GET", "/rpc/agentSessions/listRecent?data=" + std::string(text), "", "", {}};
      check(prepare_rpc(table, request));
      break;
    case 1:
      request = {"POST", "/rpc/agentSessions/change", "application/json", std::string(text), {}};
      check(prepare_rpc(table, request));
      break;
    case 2:
      request = {"POST", "/rpc/agentSessions/listRecent", "multipart/form-data; boundary=XyZ", std::string(text), {}};
      check(prepare_rpc(table, request));
      break;
    case 3: {
      // The first line is the request target (the query included), the rest the body.
      const auto line_end = text.find('\n');
      const std::string_view target = text.substr(0, line_end);
      const std::string_view body = line_end == std::string_view::npos ? "" : text.substr(line_end + 1);
      static const RouteIndex index(table);
      request = {(selector & 0x80) != 0 ? "GET" : "POST", std::string(target), "", std::string(body), {}};
      check(prepare_openapi(table, index, request));
      break;
    }
    default: {
      // The first line is the content type, the rest the body.
      const auto line_end = text.find('\n');
      const std::string_view type = text.substr(0, line_end);
      const std::string_view body = line_end == std::string_view::npos ? "" : text.substr(line_end + 1);
      request = {"POST", "/rpc/agentSessions/listRecent", std::string(type), std::string(body), {}};
      check(prepare_rpc(table, request));
      break;
    }
  }
  return 0;
}
