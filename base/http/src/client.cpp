// libcurl behind base::http::Client: one easy + multi handle pair per transfer,
// taken from a small pool so connections stay warm, driven by our own poll loop so
// that cancellation and idle limits act within milliseconds.
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "base/check.h"
#include "base/close_on_exec.h"

namespace base::http {

namespace {

// Every connection curl opens is close-on-exec (curl's own sockets are not).
int close_on_exec_socket(void*, curl_socket_t fd, curlsocktype) {
  base::set_close_on_exec(fd);
  return CURL_SOCKOPT_OK;
}

using Clock = std::chrono::steady_clock;

// Between polls the loop re-checks the idle limit; the stop token wakes the poll
// itself, so this only bounds how late an idle time-out is noticed.
constexpr std::chrono::milliseconds kPollSlice{50};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // CURL_GLOBAL_DEFAULT sets up TLS; never cleaned up, the process owns it.
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    base::check(rc == CURLE_OK, "curl_global_init failed");
  });
}

HttpError make_error(ErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::other;
  }
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_token_char); }

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The parts of a URL that may carry secrets, and its host for error texts.
struct UrlFacts {
  std::string host;
  std::vector<std::string> secrets;
};

std::optional<UrlFacts> inspect_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  UrlFacts facts;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      facts.host = part;
      curl_free(part);
    } else {
      ok = false;
    }
    for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
      part = nullptr;
      if (curl_url_get(u, which, &part, 0) == CURLUE_OK && part != nullptr) {
        std::string value = part;
        if (value.size() > 1) facts.secrets.push_back(std::move(value));
        curl_free(part);
      }
    }
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return facts;
}

// Owns a curl_slist.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// Where the body of one transfer goes.
struct Sink {
  const OnHeaders* on_headers = nullptr;
  const OnChunk* on_chunk = nullptr;
};

// State shared with curl's callbacks for one transfer. Lives on the caller's stack.
struct Transfer {
  Sink sink;
  bool follow_redirects = false;
  const std::stop_token* cancel = nullptr;

  int status = 0;
  std::vector<Headers::Field> fields;  // of the header block being read
  Headers headers;                     // of the delivered block
  bool headers_delivered = false;
  bool receiver_stopped = false;
  bool receiver_threw = false;
  std::string receiver_error;
  Clock::time_point last_data = Clock::now();

  void deliver_headers() {
    if (headers_delivered) return;
    headers_delivered = true;
    headers = Headers(fields);
    if (sink.on_headers != nullptr && *sink.on_headers) (*sink.on_headers)(status, headers);
  }
};

bool is_followed_redirect(const Transfer& t) {
  if (!t.follow_redirects) return false;
  const bool redirect_status = t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
  return redirect_status && std::ranges::any_of(t.fields, [](const Headers::Field& f) {
           return iequals(f.first, "location");
         });
}

// Runs a curl callback body; an exception from the caller's receiver is kept for the
// result and ends the transfer (curl sees a short count).
template <class F>
std::size_t guard_receiver(Transfer& t, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    t.receiver_threw = true;
    t.receiver_error = e.what();
  } catch (...) {
    t.receiver_threw = true;
    t.receiver_error = "unknown exception";
  }
  return 0;
}

// Status lines start a new header block (interim 1xx, redirects); the blank line
// ends one. Only the final block reaches the receiver.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  t.last_data = Clock::now();
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return guard_receiver(t, [&]() -> std::size_t {
    if (line.starts_with("HTTP/")) {
      t.fields.clear();
      t.headers_delivered = false;
      t.status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int code = 0;
        for (char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') return 0;  // malformed status line: abort the transfer
          code = code * 10 + (c - '0');
        }
        t.status = code;
      }
    } else if (line.empty()) {
      if (t.status >= 200 && !is_followed_redirect(t)) t.deliver_headers();
    } else if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding: the line continues the previous value.
      if (!t.fields.empty()) t.fields.back().second.append(" ").append(trim(line));
    } else {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t.fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
    }
    return total;
  });
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  t.last_data = Clock::now();
  return guard_receiver(t, [&]() -> std::size_t {
    t.deliver_headers();
    if (total == 0) return 0;
    if (t.sink.on_chunk != nullptr && *t.sink.on_chunk) {
      const std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(data), total);
      if (!(*t.sink.on_chunk)(chunk)) {
        t.receiver_stopped = true;
        return 0;  // any short count makes curl end the transfer with CURLE_WRITE_ERROR
      }
    }
    return total;
  });
}

int xferinfo_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return (t.cancel != nullptr && t.cancel->stop_requested()) ? 1 : 0;
}

// One reusable transfer handle. The multi handle holds the connection cache, so
// keeping the pair keeps its connections alive for the next call.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  void destroy() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::tls: return "tls";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::other: return "other";
  }
  return "other";
}

MultipartPart MultipartPart::field(std::string name, std::string value) {
  return MultipartPart{std::move(name), std::nullopt, std::nullopt, std::move(value)};
}

MultipartPart MultipartPart::file(std::string name, std::string filename, std::string content_type,
                                  std::span<const std::byte> bytes) {
  return MultipartPart{std::move(name), std::move(filename), std::move(content_type), bytes_body(bytes)};
}

std::string bytes_body(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Client::Impl {
  ClientOptions options;
  std::optional<std::string> ca_file;

  // DNS answers and TLS sessions are shared by every handle; connections are not
  // (libcurl does not support sharing its connection cache between threads).
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mutex;
  std::vector<Slot> pool;

  mutable std::shared_mutex resolver_mutex;
  ProxyResolver resolver;

  explicit Impl(ClientOptions opts) : options(std::move(opts)) {
    global_init();
    if (options.ca_file) {
      ca_file = options.ca_file;
    } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
      // libcurl reads no environment for its CA bundle; OpenSSL's variable is
      // honoured here so a test CA or a site bundle works as with other tools.
      ca_file = env;
    }
    resolver = std::move(options.proxy_resolver);
    share = curl_share_init();
    base::check(share != nullptr, "curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (auto& slot : pool) slot.destroy();
    curl_share_cleanup(share);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  std::optional<Slot> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        Slot slot = pool.back();  // the most recent one has the warmest connections
        pool.pop_back();
        return slot;
      }
    }
    Slot slot{curl_easy_init(), curl_multi_init()};
    if (slot.easy == nullptr || slot.multi == nullptr) {
      slot.destroy();
      return std::nullopt;
    }
    return slot;
  }

  void release(Slot slot) {
    {
      std::lock_guard lock(pool_mutex);
      if (pool.size() < options.max_idle_handles) {
        pool.push_back(slot);
        return;
      }
    }
    slot.destroy();
  }

  std::string choose_proxy(const Request& request) const {
    if (request.proxy) return *request.proxy;
    ProxyResolver current;
    {
      std::shared_lock lock(resolver_mutex);
      current = resolver;
    }
    if (!current) return {};
    return current(request).value_or(std::string());
  }

  HttpResult<int> perform(const Request& request, Sink sink, std::size_t* body_limit_hit);
};

namespace {

// "send request: <curl's text> (<host>: <curl's detail>)". The detail is dropped
// when it repeats any part of the URL that could hold a secret.
HttpError transfer_error(ErrorKind kind, std::string_view cause, const UrlFacts& url, std::string_view detail) {
  std::string message = "send request: ";
  message.append(cause).append(" (").append(url.host);
  const bool leaks = std::ranges::any_of(url.secrets, [&](const std::string& s) {
    return detail.find(s) != std::string_view::npos;
  });
  detail = trim(detail);
  if (!detail.empty() && detail != cause && !leaks) message.append(": ").append(detail);
  message.append(")");
  return make_error(kind, std::move(message));
}

}  // namespace

HttpResult<int> Client::Impl::perform(const Request& request, Sink sink, std::size_t* body_limit_hit) {
  const auto url = inspect_url(request.url);
  if (!url) return std::unexpected(make_error(ErrorKind::other, "send request: invalid URL"));
  if (!is_token(request.method)) {
    return std::unexpected(make_error(ErrorKind::other, "send request: invalid method"));
  }

  // Header lines, refusing anything that could smuggle a second header or request.
  Slist header_list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    static_cast<void>(header_list.release());
    header_list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    if (!is_token(name) || has_line_break(value)) {
      return std::unexpected(make_error(ErrorKind::other, "send request: invalid header field"));
    }
    // curl drops "Name:" lines with nothing after the colon; "Name;" sends an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(line)) return std::unexpected(make_error(ErrorKind::other, "send request: out of memory"));
  }
  // curl would add "Expect: 100-continue" to larger bodies and wait for an answer
  // many servers never send; and a default form Content-Type to raw bodies.
  if (!request.headers.contains("expect") && !append("Expect:")) {
    return std::unexpected(make_error(ErrorKind::other, "send request: out of memory"));
  }

  auto slot = acquire();
  if (!slot) return std::unexpected(make_error(ErrorKind::other, "send request: cannot create transfer handle"));
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;
  curl_easy_reset(easy);

  Transfer t;
  t.sink = sink;
  t.follow_redirects = request.follow_redirects;
  t.cancel = &request.cancel;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  const std::string proxy = choose_proxy(request);
  Mime mime;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &close_on_exec_socket);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, Request::kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   request.total_timeout ? static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())) : 0L);
  if (request.low_speed) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed->bytes_per_second));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->window.count()));
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // "" switches proxies off, including the *_proxy environment variables; an empty
  // no-proxy list keeps NO_PROXY from the environment out as well.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca_file->c_str());
  }
  if (!options.user_agent.empty() && !request.headers.contains("user-agent")) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }

  bool ok = true;
  if (const auto* form = std::get_if<Multipart>(&request.body)) {
    mime.reset(curl_mime_init(easy));
    ok = mime != nullptr;
    for (const auto& p : form->parts) {
      if (!ok) break;
      curl_mimepart* part = curl_mime_addpart(mime.get());
      ok = part != nullptr && curl_mime_name(part, p.name.c_str()) == CURLE_OK &&
           curl_mime_data(part, p.data.data(), p.data.size()) == CURLE_OK &&
           (!p.filename || curl_mime_filename(part, p.filename->c_str()) == CURLE_OK) &&
           (!p.content_type || curl_mime_type(part, p.content_type->c_str()) == CURLE_OK);
    }
    if (ok) curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    const auto& data = std::get<std::string>(request.body);
    const bool sends_body = !data.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      if (!request.headers.contains("content-type")) ok = append("Content-Type:");
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &xferinfo_callback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (!ok) {
    release(*slot);
    return std::unexpected(make_error(ErrorKind::other, "send request: cannot build request body"));
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    slot->destroy();
    return std::unexpected(make_error(ErrorKind::other, "send request: cannot start transfer"));
  }

  bool cancelled = false;
  bool idle_expired = false;
  std::optional<CURLcode> result;
  std::optional<CURLMcode> multi_failure;
  t.last_data = Clock::now();
  {
    // A stop request wakes the poll below at once rather than at its next slice.
    std::stop_callback wake(request.cancel, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      if (request.cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      auto wait = kPollSlice;
      if (request.idle_timeout) {
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_data);
        if (idle >= *request.idle_timeout) {
          idle_expired = true;
          break;
        }
        wait = std::min(wait, *request.idle_timeout - idle);
      }
      const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
      if (pc != CURLM_OK) {
        multi_failure = pc;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  // The share and the header list go out of scope before the next use of the
  // handle; clear the references so a pooled handle holds nothing dangling.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  release(*slot);

  if (cancelled) return std::unexpected(transfer_error(ErrorKind::cancelled, "cancelled", *url, {}));
  if (idle_expired) {
    return std::unexpected(transfer_error(
        ErrorKind::timeout, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), *url,
        "no data received for " + std::to_string(request.idle_timeout->count()) + " ms"));
  }
  if (multi_failure) {
    return std::unexpected(transfer_error(ErrorKind::other, curl_multi_strerror(*multi_failure), *url, {}));
  }
  if (!result) return std::unexpected(transfer_error(ErrorKind::other, "transfer ended without a result", *url, {}));
  if (*result == CURLE_OK) {
    t.deliver_headers();
    return t.status;
  }
  if (t.receiver_threw) {
    return std::unexpected(transfer_error(ErrorKind::other, "receiver failed", *url, t.receiver_error));
  }
  if (t.receiver_stopped && (*result == CURLE_WRITE_ERROR || *result == CURLE_ABORTED_BY_CALLBACK)) {
    if (body_limit_hit != nullptr && *body_limit_hit != 0) {
      return std::unexpected(transfer_error(ErrorKind::other, "response body too large", *url,
                                            "more than " + std::to_string(*body_limit_hit) + " bytes"));
    }
    return std::unexpected(transfer_error(ErrorKind::cancelled, "cancelled", *url, "stopped by the receiver"));
  }
  if (*result == CURLE_ABORTED_BY_CALLBACK) {
    return std::unexpected(transfer_error(ErrorKind::cancelled, "cancelled", *url, {}));
  }
  return std::unexpected(transfer_error(kind_of(*result), curl_easy_strerror(*result), *url, errbuf.data()));
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

HttpResult<Response> Client::send(const Request& request) {
  Response response;
  std::size_t limit_hit = 0;
  const OnHeaders on_headers = [&](int status, const Headers& headers) {
    response.status = status;
    response.headers = headers;
  };
  const OnChunk on_chunk = [&](std::span<const std::byte> chunk) {
    if (response.body.size() + chunk.size() > request.max_body_bytes) {
      limit_hit = request.max_body_bytes;
      return false;
    }
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto status = impl_->perform(request, Sink{&on_headers, &on_chunk}, &limit_hit);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;
  return response;
}

HttpResult<int> Client::send_streaming(const Request& request, const OnHeaders& on_headers, const OnChunk& on_chunk) {
  return impl_->perform(request, Sink{&on_headers, &on_chunk}, nullptr);
}

void Client::set_proxy_resolver(ProxyResolver resolver) {
  std::unique_lock lock(impl_->resolver_mutex);
  impl_->resolver = std::move(resolver);
}

}  // namespace base::http
