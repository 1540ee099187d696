// The per-run access token: drawing it, its 0600 file in a 0700 directory, the client's
// read, the constant-time check and the parsing of the places a request carries it.
#include "app_lib/local_api/access_token.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/local_api/router.h"
#include "app_lib/run.h"
#include "base/check.h"
#include "base/json/codec.h"
#include "base/log.h"

namespace app_lib::local_api {

namespace {

namespace fs = std::filesystem;

constexpr base::log::Target kAccessTokenLog{"app_lib::local_api"};

std::string errno_text(int error) { return std::strerror(error); }

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string draw_token() {
  std::array<unsigned char, kAccessTokenBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom without flags waits until the kernel's pool is initialised, then never
    // blocks; an interrupted call is repeated.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::panic("local API token: the system random source failed: " + errno_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kAccessTokenLength);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

bool is_token_text(std::string_view text) {
  if (text.size() != kAccessTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The directory exists, is ours and has mode 0700 (umask may have narrowed a fresh one;
// a wider existing one is narrowed).
base::Status prepare_directory(const fs::path& dir) {
  const auto fail = [&](const std::string& cause) {
    return base::fail("prepare local API token directory " + dir.string(), cause);
  };
  std::error_code error;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
  if (error) return fail(error.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != ::geteuid()) return fail("owned by another account");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `text` to a fresh temporary file beside `file` and renames it over `file`.
base::Status replace_private_file(const fs::path& file, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(counter++));
  base::Status written;
  {
    // Created 0600 and exclusively, so no other account ever holds it open; fchmod
    // undoes a umask that would leave the owner unable to read it.
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return base::fail(errno_text(errno));
    if (::fchmod(out.fd, 0600) != 0) {
      written = base::fail(errno_text(errno));
    } else {
      written = write_all(out.fd, text);
    }
    if (written && ::fsync(out.fd) != 0) written = base::fail(errno_text(errno));
  }
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = base::fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (Fd dir{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0) {
    (void)::fsync(dir.fd);
  }
  return {};
}

// The file's text, at most a little more than `limit` bytes (a token and its line end by
// default).
base::Result<std::string> read_small(const fs::path& file, std::size_t limit = 256) {
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::fail(errno_text(errno));
  std::array<char, 256> buffer{};
  std::string text;
  while (text.size() < limit) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The run's token, written once per application.
struct RunTokenSlot {
  std::mutex mu;
  std::shared_ptr<const AccessToken> token;
};

}  // namespace

base::Result<AccessToken> write_access_token_file(const fs::path& dir) {
  if (auto prepared = prepare_directory(dir); !prepared) return std::unexpected(prepared.error());
  AccessToken token{draw_token(), dir / kAccessTokenFileName};
  if (auto written = replace_private_file(token.file, token.value); !written) {
    return base::fail("write local API token " + token.file.string(), written.error());
  }
  return token;
}

base::Result<std::string> read_access_token_file(const fs::path& dir) {
  const fs::path file = dir / kAccessTokenFileName;
  auto text = read_small(file);
  if (!text) return base::fail("read local API token " + file.string(), text.error());
  if (!is_token_text(*text)) return base::fail("read local API token " + file.string(), "not a token");
  return std::move(*text);
}

void remove_access_token_file(const AccessToken& token) {
  auto text = read_small(token.file);
  if (text && *text == token.value) ::unlink(token.file.c_str());
}

base::Result<std::filesystem::path> write_endpoint_file(const AccessToken& token, std::string_view base_url) {
  const fs::path file = token.file.parent_path() / kEndpointFileName;
  base::json::Value endpoint = base::json::Value::object();
  endpoint["token"] = token.value;  // members in ascending order of their names
  endpoint["url"] = std::string(base_url);
  if (auto written = replace_private_file(file, base::json::write(endpoint) + "\n"); !written) {
    return base::fail("write local API endpoint " + file.string(), written.error());
  }
  return file;
}

base::Result<LocalApiEndpoint> read_endpoint_file(const fs::path& dir) {
  const fs::path file = dir / kEndpointFileName;
  const auto fail = [&](std::string cause) { return base::fail("read local API endpoint " + file.string(), cause); };
  auto text = read_small(file, 4096);
  if (!text) return fail(text.error());
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_object()) return fail("not a JSON object");
  const auto token = parsed->find("token");
  const auto url = parsed->find("url");
  if (token == parsed->end() || !token->is_string() || !is_token_text(token->get<std::string>())) {
    return fail("no token");
  }
  if (url == parsed->end() || !url->is_string() || !url->get<std::string>().starts_with("http://")) {
    return fail("no url");
  }
  return LocalApiEndpoint{url->get<std::string>(), token->get<std::string>()};
}

void remove_endpoint_file(const AccessToken& token) {
  const fs::path file = token.file.parent_path() / kEndpointFileName;
  auto endpoint = read_endpoint_file(token.file.parent_path());
  if (endpoint && endpoint->token == token.value) ::unlink(file.c_str());
}

bool token_matches(std::string_view expected, std::string_view presented) noexcept {
  if (expected.empty() || expected.size() != presented.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

std::optional<std::string_view> bearer_credentials(std::string_view authorization) noexcept {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> query_access_token(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  constexpr std::string_view kName = "access_token=";
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.substr(0, kName.size()) == kName) return form_decode(part.substr(kName.size()));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

base::Result<std::shared_ptr<const AccessToken>> run_access_token(const AppHandle& app) {
  auto slot = app.try_state<RunTokenSlot>();
  if (!slot) {
    (void)app.manage(std::make_shared<RunTokenSlot>());  // a racing caller may have won
    slot = app.state_ptr<RunTokenSlot>();
  }
  std::lock_guard lock(slot->mu);
  if (slot->token) return slot->token;
  auto dir = application_config_dir(app);
  if (!dir) return base::fail("write local API token", dir.error());
  auto written = write_access_token_file(*dir);
  if (!written) return std::unexpected(written.error());
  slot->token = std::make_shared<const AccessToken>(std::move(*written));
  kAccessTokenLog.info("[LocalApi] access token written to {} (mode 0600; a restart replaces it)", slot->token->file.string());
  if (auto hooks = app.try_state<ExitHooks>()) {
    hooks->add("local_api_token", [token = slot->token](const AppHandle&) {
      remove_endpoint_file(*token);
      remove_access_token_file(*token);
    });
  }
  return slot->token;
}

}  // namespace app_lib::local_api
