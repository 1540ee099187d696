// The procedure router without sockets: meta entries, nested queries, multipart
// bodies, input merging under /api and the error-record table.
#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/local_api/router.h"

namespace app_lib::local_api {
namespace {

using base::json::Value;

Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Meta, TypesThreeAndSevenAndTheirErrors) {
  struct Case {
    const char* json;
    const char* meta;
    const char* expected;  // the input, or the error message
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,2]})", R"([[3,"a",0]])", R"({"a":[null,2]})", true},
      {R"({"a":1,"b":2})", R"([[3,"a"]])", R"({"b":2})", true},
      {R"({"a":[1]})", R"([[3,"a",5]])", R"({"a":[1]})", true},
      {R"({"a":1})", R"([[3]])", "null", true},
      {R"({"m":[["k",1],[2,3]]})", R"([[7,"m"]])", R"({"m":{"k":1,"2":3}})", true},
      {R"({"m":[["k",1],["k",2],[1],"x"]})", R"([[7,"m"]])", R"({"m":{"k":2}})", true},
      {R"({"m":5})", R"([[7,"m"],[0,"m"]])", R"({"m":5})", true},
      {R"({})", R"([[8]])", "Unknown meta type: 8", false},
      {R"({})", R"([5])", "Invalid meta entry: expected array", false},
      {R"({})", R"([[]])", "Empty meta entry", false},
      {R"({})", R"([["3"]])", "Meta type must be a number", false},
      {R"({})", R"([[3,true]])", "Path segment must be string or number", false},
      {R"({"a":{}})", R"([[3,"a","b","c"]])", "Meta path not found: b", false},
      {R"({"a":[1]})", R"([[7,"a",3]])", "Meta index out of bounds: 3", false},
      // Every entry's form is checked before the first is applied.
      {R"({"a":1})", R"([[3,"a"],[9]])", "Unknown meta type: 9", false},
  };
  for (const auto& c : cases) {
    auto out = apply_meta(parse(c.json), parse(c.meta));
    if (c.ok) {
      ASSERT_TRUE(out) << c.meta << ": " << out.error().message;
      EXPECT_EQ(*out, parse(c.expected)) << c.meta;
    } else {
      ASSERT_FALSE(out) << c.meta;
      EXPECT_EQ(out.error().message, c.expected);
      EXPECT_EQ(out.error().status, 400);
    }
  }
}

TEST(NestedQuery, BuildsObjectsAndArraysOfTexts) {
  EXPECT_EQ(*parse_nested_query("a=5&b=x+y&c=%41"), parse(R"({"a":"5","b":"x y","c":"A"})"));
  EXPECT_EQ(*parse_nested_query("a[b]=1&a[c][]=2&a[c][]=3"), parse(R"({"a":{"b":"1","c":["2","3"]}})"));
  EXPECT_EQ(*parse_nested_query("a=1&a=2"), parse(R"({"a":"2"})"));
  EXPECT_TRUE(parse_nested_query("a[1][2][3][4][5][6][7][8][9][10]=x"));
  EXPECT_FALSE(parse_nested_query("a[1][2][3][4][5][6][7][8][9][10][11]=x"));
  EXPECT_FALSE(parse_nested_query("a[b=1"));
  EXPECT_FALSE(parse_nested_query("a=1&a[b]=2"));
}

TEST(FormDecode, PlusPercentAndBadEscapes) {
  EXPECT_EQ(form_decode("a+b%20c%zz%4"), "a b c%zz%4");
  EXPECT_EQ(form_decode("%E4%BD%A0"), "你");
}

TEST(ErrorRecords, StatusFromCodeAndWireForm) {
  EXPECT_EQ(ErrorRecord::make("TOO_MANY_REQUESTS", "x").status, 429);
  EXPECT_EQ(ErrorRecord::make("CLIENT_CLOSED_REQUEST", "x").status, 499);
  EXPECT_EQ(ErrorRecord::make("SOMETHING_ELSE", "x").status, 500);
  ErrorRecord odd = ErrorRecord::make("X", "m");
  odd.status = 42;
  EXPECT_EQ(odd.http_status(), 500u);
  odd.data = Value(1);
  EXPECT_EQ(base::json::write(odd.to_json()), R"({"code":"X","message":"m","status":42,"data":1,"defined":false})");
}

// A table with one public echo procedure (a catalog key) and one internal change.
class RouterTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    table.add<Value, Value>("listRecent", Access::read, api_route("agentSessions", "listRecent"),
                            [](const LocalApiContext&, Value in) -> ProcResult<Value> { return in; });
    table.add<Nothing, Nothing>("boom", Access::read, {}, [](const LocalApiContext&) -> ProcResult<Nothing> {
      throw std::runtime_error("boom");
    });
    ProcedureTable outer;
    outer.nest("agentSessions", std::move(table));
    table = std::move(outer);
  }
  LocalApiContext ctx() const { return LocalApiContext{handle(), "http://127.0.0.1:1"}; }
  HttpResponse api(std::string target, std::string body, std::string method = "POST") {
    RouteIndex index(table);
    return serve_openapi(table, index, ctx(), HttpRequest{method, std::move(target), "", std::move(body), {}});
  }
  ProcedureTable table;
};

TEST_F(RouterTest, ApiMergesPathQueryAndBody) {
  struct Case {
    const char* target;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"/agentSessions/listRecent?a=5", R"({"a":3})", R"({"a":3})"},
      {"/agentSessions/listRecent?a=5", "", R"({"a":"5"})"},
      {"/agentSessions/listRecent", "[1,2]", "[1,2]"},
      {"/agentSessions/listRecent?a=5", "[1,2]", R"({"a":"5"})"},
      {"//agentSessions//listRecent/", "", "null"},
      {"/agentSessions/listRecent?x[y]=1", R"({"z":true})", R"({"x":{"y":"1"},"z":true})"},
  };
  for (const auto& c : cases) {
    auto r = api(c.target, c.body);
    EXPECT_EQ(r.status, 200u) << c.target << " " << r.body;
    EXPECT_EQ(parse(r.body), parse(c.expected)) << c.target << " " << c.body;
  }
  auto bad = api("/agentSessions/listRecent", "{");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(parse(bad.body)["message"].get<std::string>().rfind("Invalid request body: ", 0), 0u);
  auto trace = api("/agentSessions/listRecent", "", "TRACE");
  EXPECT_EQ(parse(trace.body)["message"], "Unsupported method: TRACE");
}

TEST_F(RouterTest, HandlerExceptionBecomesInternalError) {
  auto r = serve_rpc(table, ctx(), HttpRequest{"POST", "/rpc/agentSessions/boom", "", "", {}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            R"({"json":{"code":"INTERNAL_SERVER_ERROR","message":"Internal server error","status":500,"defined":false}})");
}

TEST_F(RouterTest, AKeyRegisteredTwiceStopsTheProgram) {
  ProcedureTable again;
  again.add<Value, Value>("listRecent", Access::read, {},
                          [](const LocalApiContext&, Value in) -> ProcResult<Value> { return in; });
  EXPECT_DEATH(table.nest("agentSessions", std::move(again)), "duplicate procedure key: agentSessions.listRecent");
}

TEST_F(RouterTest, DuplicateEnvelopeMemberIsRefused) {
  auto r = serve_rpc(table, ctx(), HttpRequest{"POST", "/rpc/agentSessions/listRecent", "", R"({"json":1,"json":2})", {}});
  EXPECT_EQ(r.status, 400u) << r.body;
}

std::string multipart(std::vector<std::pair<std::string, std::string>> parts) {
  std::string body;
  for (auto& [name, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name != "data") body += "; filename=\"f" + name + ".bin\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

TEST_F(RouterTest, MultipartPlacesFilesAndChecksIndexes) {
  auto run = [&](std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
    return serve_rpc(table, ctx(), HttpRequest{"POST", "/rpc/agentSessions/listRecent", std::move(type), std::move(body), {}});
  };
  auto ok = run(multipart({{"data", R"({"json":{"f":null,"g":[0]},"maps":[["f"],["g",0]]})"}, {"1", "BB"}, {"0", "hi"}}));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(parse(ok.body)["json"],
            parse(R"({"f":{"data":"aGk=","name":"f0.bin","contentType":"application/octet-stream"},
                      "g":[{"data":"QkI=","name":"f1.bin","contentType":"application/octet-stream"}]})"));

  struct Case {
    std::string body;
    std::string type;
    std::string message;
  };
  std::vector<std::pair<std::string, std::string>> eleven = {{"data", R"({"json":null})"}};
  for (int i = 0; i < 11; ++i) eleven.emplace_back(std::to_string(i), "x");
  const std::vector<Case> cases = {
      {multipart({{"data", R"({"json":1})"}, {"1", "x"}}), "", "Non-contiguous file index: expected 0, got 1"},
      {multipart({{"0", "x"}}), "", "Missing \"data\" field in multipart request"},
      {multipart(eleven), "", "Too many files: max 10"},
      {multipart({{"data", R"({"json":{},"maps":[["a"]]})"}}), "", "maps references file 0 but only 0 files provided"},
      {multipart({{"data", R"({"json":{},"maps":[5]})"}, {"0", "x"}}), "", "maps entry must be an array"},
      {multipart({{"data", "{"}}), "", "Invalid multipart data field: "},
      {multipart({{"data", "{}"}}), "multipart/form-data", "Invalid multipart boundary"},
      {"garbage", "", "Multipart parse error: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.body, c.type.empty() ? "multipart/form-data; boundary=XyZ" : c.type);
    EXPECT_EQ(r.status, 400u) << c.message;
    EXPECT_EQ(parse(r.body)["json"]["message"].get<std::string>().rfind(c.message, 0), 0u) << r.body;
  }
}

}  // namespace
}  // namespace app_lib::local_api
