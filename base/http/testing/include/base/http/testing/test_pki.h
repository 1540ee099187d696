// Throw-away certificate authorities and server certificates for TLS tests,
// made with OpenSSL at test time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http::testing {

struct TestCertificate {
  std::string cert_pem{};
  std::string key_pem{};
};

// A fresh self-signed CA (EC P-256, valid for a day) and a server certificate it
// signs for IP 127.0.0.1 and DNS localhost.
struct TestPki {
  TestCertificate ca;
  TestCertificate server;
};

[[nodiscard]] base::Result<TestPki> make_test_pki();

// Writes `contents` to `path`, replacing it.
[[nodiscard]] base::Status write_text_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace base::http::testing
