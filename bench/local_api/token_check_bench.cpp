// The access token check every loopback request goes through: the Authorization header's
// credentials and the constant-time comparison, a match and a miss; and the event
// stream's query form.
#include <string>

#include <benchmark/benchmark.h>

#include "app_lib/local_api/access_token.h"

namespace {

using namespace app_lib::local_api;

const std::string kToken(kAccessTokenLength, 'c');

void check(benchmark::State& state, const std::string& header) {
  for (auto _ : state) {
    auto presented = bearer_credentials(header);
    bool ok = presented && token_matches(kToken, *presented);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeaderMatch(benchmark::State& state) { check(state, "Bearer " + kToken); }
void BM_HeaderMissFirstByte(benchmark::State& state) { check(state, "Bearer d" + kToken.substr(1)); }

void BM_QueryMatch(benchmark::State& state) {
  const std::string target = "/events/local-agent?x=1&access_token=" + kToken;
  for (auto _ : state) {
    auto presented = query_access_token(target);
    bool ok = presented && token_matches(kToken, *presented);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HeaderMatch);
BENCHMARK(BM_HeaderMissFirstByte);
BENCHMARK(BM_QueryMatch);

}  // namespace
