#include <thread>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "app_lib/settings_store.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::murmex_account {
namespace {

using testing::credential;
using testing::MemoryCredentialStore;
using testing::test_epoch;

std::shared_ptr<base::rt::ManualClock> manual_clock() { return std::make_shared<base::rt::ManualClock>(test_epoch()); }

TEST(MurmexAccountStart, StoredCredentialForms) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool signed_in;
    bool removed;
  } cases[] = {
      {"no expiry", base::json::encode(credential("u1", "tok")), true, false},
      {"expiry ahead", base::json::encode(credential("u1", "tok", "2030-01-01T00:00:01Z")), true, false},
      // 2030-01-01T00:00:00+08:00 is 2029-12-31T16:00:00Z: already past.
      {"offset expiry past", base::json::encode(credential("u1", "tok", "2030-01-01T00:00:00+08:00")), false, true},
      {"offset expiry ahead", base::json::encode(credential("u1", "tok", "2030-01-01T00:00:00-08:00")), true, false},
      {"no offset", base::json::encode(credential("u1", "tok", "2030-01-01T00:00:00")), false, true},
      {"blank token", base::json::encode(credential("u1", " \t ")), false, true},
      {"blank id", base::json::encode(credential(" ", "tok")), false, true},
      {"not json", std::string("{\"user\":"), false, true},
      {"extra keys and missing expiry", std::string(R"({"user":{"id":"u1","x":1},"accessToken":"tok","more":2})"), true,
       false},
      {"nothing stored", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put(c.stored);
    auto state = MurmexAccountState::new_state(store, manual_clock());
    EXPECT_EQ(state->projection().authenticated, c.signed_in) << c.name;
    EXPECT_EQ(store->removes.load(), c.removed ? 1 : 0) << c.name;
    EXPECT_EQ(store->text().has_value(), c.signed_in) << c.name;
  }
}

TEST(MurmexAccountStart, StoreFailuresAreWarnings) {
  base::log::testing::CaptureSink sink;
  auto store = std::make_shared<MemoryCredentialStore>();
  store->fail_load = true;
  EXPECT_FALSE(MurmexAccountState::new_state(store, manual_clock())->projection().authenticated);
  EXPECT_TRUE(sink.contains("[MurmexAccount] Secure credential hydration failed: load refused"));

  store->fail_load = false;
  store->fail_remove = true;
  store->put("garbage");
  EXPECT_FALSE(MurmexAccountState::new_state(store, manual_clock())->projection().authenticated);
  EXPECT_TRUE(sink.contains("[MurmexAccount] Secure credential hydration failed: delete refused"));
}

// The start's read may answer after the user signed in or out: the newer change stays,
// and the store is left as that change wrote it.
TEST(MurmexAccountStart, AReadThatAnswersAfterASaveOrSignOutIsNotTaken) {
  const std::string older = base::json::encode(credential("old", "tok-old"));
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "signed out" : "signed in");
    auto store = std::make_shared<MemoryCredentialStore>();
    MurmexAccountState state(store, manual_clock());
    if (sign_out) {
      ASSERT_TRUE(state.sign_out());
    } else {
      ASSERT_TRUE(state.save(credential("new", "tok-new")));
    }
    const auto text = store->text();
    EXPECT_FALSE(state.hydrate(std::optional<std::string>(older)));
    EXPECT_EQ(state.access_token(), sign_out ? std::nullopt : std::optional<std::string>("tok-new"));
    EXPECT_EQ(store->text(), text);
    EXPECT_EQ(store->removes.load(), sign_out ? 1 : 0);
  }
  // Before any change the read is taken.
  MurmexAccountState fresh(std::make_shared<MemoryCredentialStore>(), manual_clock());
  EXPECT_TRUE(fresh.hydrate(std::optional<std::string>(older)));
  EXPECT_EQ(fresh.access_token(), "tok-old");
}

TEST(MurmexAccountState, ExpiryIsDecidedAtEachRead) {
  auto clock = manual_clock();
  MurmexAccountState state(std::make_shared<MemoryCredentialStore>(), clock);
  ASSERT_TRUE(state.save(credential("u1", "tok", "2030-01-01T00:00:00.000000001Z")));
  EXPECT_EQ(state.access_token(), "tok");
  EXPECT_TRUE(state.matches_authority("tok", "u1"));
  clock->advance(std::chrono::nanoseconds(1));  // exactly at the expiry: no longer valid
  EXPECT_EQ(state.access_token(), std::nullopt);
  EXPECT_FALSE(state.matches_authority("tok", "u1"));
  EXPECT_FALSE(state.profile_authority());
  EXPECT_EQ(state.projection(), MurmexAccountProjection{});
}

TEST(MurmexAccountState, AuthorityFollowsTheCurrentAccount) {
  auto store = std::make_shared<MemoryCredentialStore>();
  MurmexAccountState state(store, manual_clock());
  ASSERT_TRUE(state.save(credential("u1", "tok1")));
  auto authority = state.profile_authority();
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->token, "tok1");
  EXPECT_FALSE(state.matches_authority("tok1", "u2"));
  EXPECT_FALSE(state.matches_authority("tok", "u1"));

  ASSERT_TRUE(state.save(credential("u2", "tok2")));
  EXPECT_FALSE(state.matches_authority("tok1", "u1"));
  EXPECT_FALSE(state.update_user_if_token("tok1", MurmexAccountUser{"u1", "Old", std::nullopt, std::nullopt}));
  EXPECT_EQ(state.projection().user->name, "Ada");

  auto updated = state.update_user_if_token("tok2", MurmexAccountUser{"u2", " Bea ", std::nullopt, std::nullopt});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->user->name, " Bea ");
  EXPECT_EQ(*store->text(), R"({"user":{"id":"u2","name":" Bea ","email":null,"image":null},"accessToken":"tok2","tokenExpiresAt":null})");

  ASSERT_TRUE(state.sign_out());
  EXPECT_FALSE(state.matches_authority("tok2", "u2"));
  EXPECT_FALSE(store->text());
}

TEST(MurmexAccountState, FailedStoreCallsLeaveMemoryAsItWas) {
  base::log::testing::CaptureSink sink;
  auto store = std::make_shared<MemoryCredentialStore>();
  MurmexAccountState state(store, manual_clock());
  EXPECT_EQ(state.save(credential("u1", " ")).error(), "Murmex account credential is invalid");
  EXPECT_EQ(store->saves.load(), 0);
  EXPECT_EQ(state.save(credential("u1", "t", "2029-01-01T00:00:00Z")).error(), "Murmex account credential is invalid");
  ASSERT_TRUE(state.save(credential("u1", "tok1")));

  store->fail_save = true;
  EXPECT_EQ(state.save(credential("u2", "tok2")).error(), "save refused");
  EXPECT_EQ(state.access_token(), "tok1");
  // A profile cache that cannot be written is a warning; memory takes the new record.
  ASSERT_TRUE(state.update_user_if_token("tok1", MurmexAccountUser{"u1", "New", std::nullopt, std::nullopt}));
  EXPECT_TRUE(sink.contains("[MurmexAccount] Updated profile cache could not be persisted: save refused"));
  EXPECT_EQ(state.projection().user->name, "New");

  store->fail_remove = true;
  EXPECT_EQ(state.sign_out().error(), "delete refused");
  EXPECT_EQ(state.access_token(), "tok1");
}

TEST(MurmexAccountState, RacingWritersKeepStoreAndMemoryTogether) {
  auto store = std::make_shared<MemoryCredentialStore>();
  MurmexAccountState state(store, manual_clock());
  std::thread in([&] {
    for (int i = 0; i < 300; ++i) (void)state.save(credential("u", "tok" + std::to_string(i)));
  });
  std::thread out([&] {
    for (int i = 0; i < 300; ++i) (void)state.sign_out();
  });
  std::thread updates([&] {
    for (int i = 0; i < 300; ++i) {
      if (auto a = state.profile_authority()) (void)state.update_user_if_token(a->token, {"u", "N", {}, {}});
    }
  });
  in.join();
  out.join();
  updates.join();
  auto token = state.access_token();
  auto stored = store->text();
  ASSERT_EQ(token.has_value(), stored.has_value());
  if (token) {
    EXPECT_EQ(base::json::decode<StoredCredential>(*stored)->access_token, *token);
  }
}

// What a credential-carrying answer holds is overwritten before it is released: the raw
// body, each header value and every string and key of its parsed tree.
TEST(MurmexAccountState, AnAnswerCarryingATokenIsWipedWhenItGoes) {
  std::string body = R"({"token":"tok-secret-0123456789abcdef","user":{"id":"u1"}})";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Set-Cookie", "better-auth.session_token=cookie-secret-0123456789; Path=/"}};
  auto tree = base::json::parse(body);
  ASSERT_TRUE(tree);
  const char* body_bytes = body.data();
  const std::size_t body_size = body.size();
  std::string* token = (*tree)["token"].get_ptr<std::string*>();
  const char* token_bytes = token->data();
  const std::size_t token_size = token->size();
  {
    const AnswerWipe wiped{&body, &headers, &*tree};
  }
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(headers[0].second.empty());
  EXPECT_TRUE(token->empty());
  // The bytes themselves, in the buffers the strings still own.
  EXPECT_EQ(std::string(body_bytes, body_size), std::string(body_size, '\0'));
  EXPECT_EQ(std::string(token_bytes, token_size), std::string(token_size, '\0'));
  const AnswerWipe nothing{nullptr, nullptr, nullptr};  // each part may be absent
}

TEST(MurmexAccountState, ProjectionNeverCarriesTheToken) {
  MurmexAccountState state(std::make_shared<MemoryCredentialStore>(), manual_clock());
  EXPECT_EQ(base::json::encode(state.projection()), R"({"authenticated":false,"user":null,"tokenExpiresAt":null,"needsSignIn":false})");
  ASSERT_TRUE(state.save(credential("u1", "tok-secret", "2031-01-01T00:00:00Z")));
  const std::string json = base::json::encode(state.projection());
  EXPECT_EQ(json, R"({"authenticated":true,"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null},)"
                  R"("tokenExpiresAt":"2031-01-01T00:00:00Z","needsSignIn":false})");
}

class AccountCommandsTest : public testing::AccountAppTest {};

TEST_F(AccountCommandsTest, SignOutAlwaysAnnounces) {
  start_account();
  auto reply = invoke("sign_out_murmex_account");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(base::json::write(*reply), R"({"authenticated":false,"user":null,"tokenExpiresAt":null,"needsSignIn":false})");
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);

  ASSERT_TRUE(state().save(credential("u1", "tok")));
  store->fail_remove = true;
  EXPECT_EQ(invoke("sign_out_murmex_account").error(), R"({"code":"SECURE_STORE_UNAVAILABLE"})");
  EXPECT_TRUE(state().projection().authenticated);
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);
  // The slot keeps whichever state was published first in this process.
  EXPECT_NE(published_account_state(), nullptr);
  EXPECT_FALSE(publish_account_state(std::make_shared<MurmexAccountState>(store, clock)));
}

TEST_F(AccountCommandsTest, MigrationRunsOnce) {
  start_account();
  const std::string legacy = R"({"request": {"user": {"id": "u9"}, "accessToken": "old-token", "tokenExpiresAt": null}})";
  const std::string past = R"({"request": {"user": {"id": "u9"}, "accessToken": "t", "tokenExpiresAt": "2020-01-01T00:00:00Z"}})";

  // An expired request is dropped, but the migration has run.
  auto dropped = invoke("migrate_legacy_murmex_account", past);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ((*dropped)["migrated"], false);
  EXPECT_EQ(settings_store::load_config_value<bool>(handle(), kMigrationFlagKey), true);
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);

  // Once the flag is set nothing more happens.
  auto again = invoke("migrate_legacy_murmex_account", legacy);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["migrated"], false);
  EXPECT_EQ(store->saves.load(), 0);
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);

  ASSERT_TRUE(settings_store::save_config_value(handle(), kMigrationFlagKey, false));
  auto migrated = invoke("migrate_legacy_murmex_account", legacy);
  ASSERT_TRUE(migrated);
  EXPECT_EQ((*migrated)["migrated"], true);
  EXPECT_EQ((*migrated)["projection"]["user"]["id"], "u9");
  EXPECT_EQ(state().access_token(), "old-token");
  EXPECT_EQ(emitted(kChangedEvent).size(), 2u);
}

TEST_F(AccountCommandsTest, MigrationWithoutRequestOrWithFailingStore) {
  start_account();
  store->fail_save = true;
  EXPECT_EQ(invoke("migrate_legacy_murmex_account",
                   R"({"request": {"user": {"id": "u9"}, "accessToken": "t"}})").error(),
            R"({"code":"SECURE_STORE_UNAVAILABLE"})");
  EXPECT_EQ(settings_store::load_config_value<bool>(handle(), kMigrationFlagKey), std::nullopt);
  auto nothing = invoke("migrate_legacy_murmex_account", R"({"request": null})");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(base::json::write(*nothing),
            R"({"migrated":false,"projection":{"authenticated":false,"user":null,"tokenExpiresAt":null,"needsSignIn":false}})");
  EXPECT_EQ(emitted(kChangedEvent).size(), 1u);
}

TEST_F(AccountCommandsTest, ExternalUrlsFromTheValidatedBase) {
  AccountModuleOptions module;
  module.env = base::map_env({{"MURMEX_AUTH_BASE_URL", "https://auth.example/base/"}});
  start_account(std::move(module));
  auto urls = invoke("get_murmex_account_external_urls");
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(base::json::write(*urls), R"({"login":"https://auth.example/base/login","registration":"https://auth.example/base/register"})");
}

TEST_F(AccountCommandsTest, ExternalUrlsRefuseAPlainHttpBase) {
  AccountModuleOptions module;
  module.env = base::map_env({{"MURMEX_AUTH_BASE_URL", "http://127.0.0.1:9"}});
  start_account(std::move(module));
  EXPECT_EQ(invoke("get_murmex_account_external_urls").error(), R"({"code":"AUTH_UNAVAILABLE"})");
}

}  // namespace
}  // namespace app_lib::murmex_account
