// The issued token end to end: signed in through the command table, the token of the
// account state authenticates a recognition session to a scripted Volcano server over
// wss; signed out, the cloud configuration is refused.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "app_lib/llm/config.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "kivo_voice_provider/volcengine/ws_asr.h"

namespace app_lib::murmex_account {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using kivo_voice_provider::testing::ScriptedVolcanoServer;

class AccountVoiceTest : public testing::AccountAppTest {
 protected:
  void SetUp() override {
    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    pki_ = *pki;
    const auto ca_file = home.dir / "ca.pem";
    ASSERT_TRUE(base::http::testing::write_text_file(ca_file, pki->ca.cert_pem));
    // Each test case runs in its own process; the WebSocket connector reads this.
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    auto account = ScriptedServer::start(base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem});
    ASSERT_TRUE(account) << account.error();
    account_ = std::move(*account);
    AccountModuleOptions module;
    module.http.ca_file = ca_file.string();
    module.env = base::map_env({{"MURMEX_AUTH_BASE_URL", account_->url("/")}});
    start_account(std::move(module));
  }

  // One recognition turn with the account's current token as the bearer.
  kivo_voice_provider::ProviderResult<void> dictate(const ScriptedVolcanoServer& server) {
    kivo_voice_provider::VolcanoAsrConfig config;
    config.endpoint_url = server.url("/api/v3/sauc/bigmodel_async");
    config.access_key = "";
    config.app_key = "";
    config.resource_id = "";
    config.bearer_token = state().access_token();
    auto [audio_tx, audio_rx] = base::rt::channel<kivo_voice_provider::AudioChunk>(8);
    EXPECT_TRUE(audio_tx.try_send(kivo_voice_provider::AudioChunk(1600, 0.1f)).has_value());
    { auto closed = std::move(audio_tx); }
    auto [events_tx, events_rx] = base::rt::unbounded_channel<kivo_voice_provider::AsrStreamEvent>();
    kivo_voice_provider::volcengine::ws_asr::VolcengineWsAsr provider(config);
    return app->runtime().block_on(provider.recognize_streaming(std::move(audio_rx), std::move(events_tx), {}));
  }

  base::http::testing::TestPki pki_;
  std::unique_ptr<ScriptedServer> account_;
};

TEST_F(AccountVoiceTest, IssuedTokenAuthenticatesDictationUntilSignOut) {
  account_->add_reply(Reply::response(
      200, R"({"token":"voice-token-31c9","user":{"id":"u1","name":"Ada","email":"ada@example.com"}})",
      {{"Content-Type", "application/json"}}));
  auto signed_in = invoke("sign_in_murmex_account", R"({"request":{"email":"ada@example.com","password":"pw"}})");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ((*signed_in)["authenticated"], true);
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);

  kivo_voice_provider::testing::VolcanoServerOptions volcano_options;
  volcano_options.tls = base::http::testing::ServerTls{pki_.server.cert_pem, pki_.server.key_pem};
  auto volcano = ScriptedVolcanoServer::start(std::move(volcano_options));
  ASSERT_TRUE(volcano) << volcano.error();
  (*volcano)->set_script({kivo_voice_provider::testing::WaitLast{},
                          kivo_voice_provider::testing::SendBinary{kivo_voice_provider::testing::full_response_frame(
                              R"({"result":{"utterances":[{"text":"hello","definite":true}]}})", 2)},
                          kivo_voice_provider::testing::SendClose{}});
  auto turn = dictate(**volcano);
  ASSERT_TRUE(turn.has_value()) << turn.error().display();
  const auto handshakes = (*volcano)->handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].header("Authorization"), "Bearer voice-token-31c9");

  auto out = invoke("sign_out_murmex_account");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["authenticated"], false);
  EXPECT_FALSE(store->text());
  EXPECT_EQ(state().access_token(), std::nullopt);
  llm::LlmProviderProfile cloud;
  cloud.id = "murmex-cloud";
  cloud.provider = "murmex-cloud";
  cloud.model = "deepseek/deepseek-v4-flash";
  EXPECT_EQ(llm::kivo_llm_config_from_profile_with_access_token(cloud, state().access_token()).error(),
            "请先登录后再使用语音输入");
}

}  // namespace
}  // namespace app_lib::murmex_account
