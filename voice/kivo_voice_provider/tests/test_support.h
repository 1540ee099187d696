// Shared pieces of the provider tests: a runtime, a scoped environment variable and a
// test PKI whose CA the process trusts through SSL_CERT_FILE.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/http/testing/test_pki.h"
#include "base/runtime/runtime.h"

namespace kivo_voice_provider::test_support {

// Sets (or unsets, with nullopt) a variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh CA and server certificate; the CA file lives in a temporary directory that
// goes with the object.
struct TrustedPki {
  base::http::testing::TestPki pki;
  std::filesystem::path ca_file;

  TrustedPki(base::http::testing::TestPki p, std::filesystem::path file) : pki(std::move(p)), ca_file(std::move(file)) {}
  TrustedPki(const TrustedPki&) = delete;
  TrustedPki& operator=(const TrustedPki&) = delete;
  TrustedPki(TrustedPki&& other) noexcept : pki(std::move(other.pki)), ca_file(std::exchange(other.ca_file, {})) {}
  ~TrustedPki() {
    std::error_code ignored;
    if (!ca_file.empty()) std::filesystem::remove_all(ca_file.parent_path(), ignored);
  }

  static TrustedPki make() {
    auto pki = base::http::testing::make_test_pki();
    EXPECT_TRUE(pki.has_value());
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kivo-pki-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    TrustedPki out(*pki, dir / "ca.pem");
    EXPECT_TRUE(base::http::testing::write_text_file(out.ca_file, pki->ca.cert_pem).has_value());
    return out;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

inline base::rt::RuntimeOptions small_runtime() {
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

}  // namespace kivo_voice_provider::test_support
