// The procedure table, error records, the RPC protocol and the OpenAPI transport.
#include "app_lib/local_api/router.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "app_lib/local_api/public_api.h"
#include "base/check.h"
#include "base/hash.h"
#include "base/runtime/runtime.h"

namespace app_lib::local_api {

using base::json::Value;

namespace {

// The RPC request envelope; a member given twice is refused by the record decoder.
struct Envelope {
  std::optional<Value> json;
  std::optional<std::vector<Value>> meta;
};
constexpr auto json_record(base::json::Tag<Envelope>) {
  using namespace base::json;
  return record<Envelope>("RpcEnvelope", field("json", &Envelope::json), field("meta", &Envelope::meta))
      .without_array_form();
}
struct MultipartEnvelope {
  std::optional<Value> json;
  std::optional<std::vector<Value>> meta;
  std::optional<std::vector<Value>> maps;
};
constexpr auto json_record(base::json::Tag<MultipartEnvelope>) {
  using namespace base::json;
  using M = MultipartEnvelope;
  return record<M>("MultipartEnvelope", field("json", &M::json), field("meta", &M::meta), field("maps", &M::maps))
      .without_array_form();
}

ErrorRecord bad(std::string message) { return ErrorRecord::make("BAD_REQUEST", std::move(message)); }

HttpResponse json_response(unsigned status, const Value& body) {
  return HttpResponse{status, "application/json", base::json::write(body)};
}
// The RPC envelope {"json":<value>} around a value's compact text, without building the
// wrapping object.
HttpResponse rpc_envelope(unsigned status, const Value& value) {
  constexpr std::string_view kOpen = R"({"json":)";
  const std::string inner = base::json::write(value);
  HttpResponse out{status, "application/json", {}};
  out.body.reserve(kOpen.size() + inner.size() + 1);
  out.body.append(kOpen).append(inner).push_back('}');
  return out;
}
HttpResponse rpc_error(const ErrorRecord& error) { return rpc_envelope(error.http_status(), error.to_json()); }
HttpResponse bare_error(const ErrorRecord& error) { return json_response(error.http_status(), error.to_json()); }

std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  if (q == std::string_view::npos) return {path, std::nullopt};
  return {path, target.substr(q + 1)};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = c;
    if (c >= 0x80) {
      if ((c >> 5) == 0x6) {
        n = 1;
      } else if ((c >> 4) == 0xE) {
        n = 2;
      } else if ((c >> 3) == 0x1E) {
        n = 3;
      } else {
        return false;
      }
      if (i + n >= s.size()) return false;
      cp = c & (0x3Fu >> n);
      for (std::size_t k = 1; k <= n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3Fu);
      }
      if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
    }
    i += n + 1;
  }
  return true;
}

bool is_multipart(std::string_view content_type) {
  return content_type.size() >= 19 && content_type.substr(0, 19) == "multipart/form-data";
}

// Walks `segments` from `root`; the value found, or the meta error.
ProcResult<Value*> walk(Value& root, const Value* segments_begin, const Value* segments_end) {
  Value* at = &root;
  for (const Value* seg = segments_begin; seg != segments_end; ++seg) {
    if (seg->is_string()) {
      const auto& name = seg->get_ref<const std::string&>();
      if (!at->is_object() || !at->contains(name)) return std::unexpected(bad("Meta path not found: " + name));
      at = &(*at)[name];
    } else {
      auto index = seg->get<std::uint64_t>();
      if (!at->is_array() || index >= at->size()) {
        return std::unexpected(bad("Meta index out of bounds: " + std::to_string(index)));
      }
      at = &(*at)[static_cast<std::size_t>(index)];
    }
  }
  return at;
}

// Validates the form of every meta entry before any is applied.
base::Result<void> check_meta_form(const std::vector<Value>& meta, ErrorRecord& error) {
  for (const auto& entry : meta) {
    std::string msg;
    if (!entry.is_array()) {
      msg = "Invalid meta entry: expected array";
    } else if (entry.empty()) {
      msg = "Empty meta entry";
    } else if (!entry[0].is_number_unsigned()) {
      msg = "Meta type must be a number";
    } else if (entry[0].get<std::uint64_t>() > 7) {
      msg = "Unknown meta type: " + std::to_string(entry[0].get<std::uint64_t>());
    } else {
      for (std::size_t i = 1; i < entry.size(); ++i) {
        if (!entry[i].is_string() && !entry[i].is_number_unsigned()) {
          msg = "Path segment must be string or number";
          break;
        }
      }
    }
    if (!msg.empty()) {
      error = bad(msg);
      return std::unexpected(msg);
    }
  }
  return {};
}

ProcResult<Value> apply_meta_entries(Value input, const std::vector<Value>& meta) {
  ErrorRecord error;
  if (!check_meta_form(meta, error)) return std::unexpected(error);
  for (const auto& entry : meta) {
    const auto type = entry[0].get<std::uint64_t>();
    const Value* begin = entry.get_ref<const Value::array_t&>().data() + 1;
    const Value* end = entry.get_ref<const Value::array_t&>().data() + entry.size();
    if (type == 3) {
      if (begin == end) {
        input = nullptr;
        continue;
      }
      auto parent = walk(input, begin, end - 1);
      if (!parent) return std::unexpected(parent.error());
      const Value& last = *(end - 1);
      Value& p = **parent;
      if (last.is_string()) {
        if (!p.is_object()) return std::unexpected(bad("Meta path not found: " + last.get<std::string>()));
        p.erase(last.get<std::string>());
      } else {
        auto index = last.get<std::uint64_t>();
        if (!p.is_array()) return std::unexpected(bad("Meta index out of bounds: " + std::to_string(index)));
        if (index < p.size()) p[static_cast<std::size_t>(index)] = nullptr;
      }
    } else if (type == 7) {
      auto at = walk(input, begin, end);
      if (!at) return std::unexpected(at.error());
      Value& v = **at;
      if (!v.is_array()) continue;
      Value object = Value::object();
      for (const auto& pair : v) {
        if (!pair.is_array() || pair.size() != 2) continue;
        std::string name = pair[0].is_string() ? pair[0].get<std::string>() : base::json::write(pair[0]);
        object[name] = pair[1];
      }
      v = std::move(object);
    }
  }
  return input;
}

ProcResult<Value> decode_envelope(std::string_view text) {
  auto envelope = base::json::decode<Envelope>(text);
  if (!envelope) return std::unexpected(bad("Invalid request body: " + envelope.error()));
  Value input = envelope->json.value_or(Value(nullptr));
  if (!envelope->meta || envelope->meta->empty()) return input;
  return apply_meta_entries(std::move(input), *envelope->meta);
}

// ---- multipart/form-data ----

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

std::optional<std::string> boundary_of(std::string_view content_type) {
  auto pos = content_type.find("boundary=");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view b = content_type.substr(pos + 9);
  if (!b.empty() && b.front() == '"') {
    auto close = b.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    b = b.substr(1, close - 1);
  } else {
    b = b.substr(0, b.find_first_of("; \t"));
  }
  if (b.empty() || b.size() > 70) return std::nullopt;
  return std::string(b);
}

std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  std::string key = std::string(name) + "=";
  std::size_t pos = 0;
  while ((pos = header.find(key, pos)) != std::string_view::npos) {
    if (pos == 0 || header[pos - 1] == ' ' || header[pos - 1] == ';') {
      std::string_view v = header.substr(pos + key.size());
      if (!v.empty() && v.front() == '"') {
        auto close = v.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(v.substr(1, close - 1));
      }
      return std::string(v.substr(0, v.find(';')));
    }
    pos += key.size();
  }
  return std::nullopt;
}

base::Result<std::vector<Part>> parse_multipart(std::string_view body, const std::string& boundary) {
  const std::string delim = "--" + boundary;
  std::vector<Part> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::unexpected("no opening boundary");
  pos += delim.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::unexpected("malformed boundary line");
    pos += 2;
    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) return std::unexpected("unterminated part headers");
    Part part;
    bool named = false;
    std::string_view headers = body.substr(pos, header_end - pos);
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("malformed part header");
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-disposition") {
        if (auto n = header_param(value, "name")) {
          part.name = *n;
          named = true;
        }
        part.filename = header_param(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!named) return std::unexpected("part without a name");
    pos = header_end + 4;
    auto next = body.find("\r\n" + delim, pos);
    if (next == std::string_view::npos) return std::unexpected("unterminated part");
    part.data = std::string(body.substr(pos, next - pos));
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

std::optional<std::size_t> file_index(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty() || name.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

ProcResult<Value> decode_multipart(const HttpRequest& request) {
  auto boundary = boundary_of(request.content_type);
  if (!boundary) return std::unexpected(bad("Invalid multipart boundary"));
  if (request.body_error) return std::unexpected(bad("Multipart parse error: " + *request.body_error));
  auto parts = parse_multipart(request.body, *boundary);
  if (!parts) return std::unexpected(bad("Multipart parse error: " + parts.error()));
  std::optional<std::string> data;
  std::vector<std::pair<std::size_t, const Part*>> files;
  for (const auto& part : *parts) {
    if (part.name == "data") {
      if (part.data.size() > kBodyLimit) {
        return std::unexpected(bad("Failed to read field \"data\": field exceeds the size limit"));
      }
      data = part.data;
    } else if (auto index = file_index(part.name)) {
      if (files.size() == kMaxFiles) return std::unexpected(bad("Too many files: max " + std::to_string(kMaxFiles)));
      files.emplace_back(*index, &part);
    }
  }
  if (!data) return std::unexpected(bad("Missing \"data\" field in multipart request"));
  std::stable_sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].first != i) {
      return std::unexpected(bad("Non-contiguous file index: expected " + std::to_string(i) + ", got " +
                                 std::to_string(files[i].first)));
    }
  }
  auto envelope = base::json::decode<MultipartEnvelope>(*data);
  if (!envelope) return std::unexpected(bad("Invalid multipart data field: " + envelope.error()));
  Value input = envelope->json.value_or(Value(nullptr));
  if (envelope->maps) {
    for (std::size_t i = 0; i < envelope->maps->size(); ++i) {
      const Value& path = (*envelope->maps)[i];
      if (!path.is_array()) return std::unexpected(bad("maps entry must be an array"));
      if (i == files.size()) {
        return std::unexpected(bad("maps references file " + std::to_string(i) + " but only " +
                                   std::to_string(files.size()) + " files provided"));
      }
      for (const auto& seg : path) {
        if (!seg.is_string() && !seg.is_number_unsigned()) {
          return std::unexpected(bad("Path segment must be string or number"));
        }
      }
      const auto& arr = path.get_ref<const Value::array_t&>();
      auto at = walk(input, arr.data(), arr.data() + arr.size());
      if (!at) return std::unexpected(at.error());
      const Part& file = *files[i].second;
      Value value = Value::object();
      value["data"] = base::hash::base64_encode(base::hash::as_bytes(file.data));
      value["name"] = file.filename ? Value(*file.filename) : Value(nullptr);
      value["contentType"] = file.content_type ? Value(*file.content_type) : Value(nullptr);
      **at = std::move(value);
    }
  }
  if (!envelope->meta || envelope->meta->empty()) return input;
  return apply_meta_entries(std::move(input), *envelope->meta);
}

// Runs a prepared call to its answer on the calling thread.
HttpResponse run_blocking(PreparedCall prepared, const LocalApiContext& ctx) {
  if (auto* answer = std::get_if<HttpResponse>(&prepared)) return std::move(*answer);
  auto& call = std::get<PendingCall>(prepared);
  if (call.procedure->async_handler) {
    auto pending = call_async(call, ctx);
    return finish_call(call, ctx.app.runtime().block_on(std::move(pending)));
  }
  return finish_call(call, call_now(call, ctx));
}

ErrorRecord change_by_get(std::string_view key) {
  return ErrorRecord::make("METHOD_NOT_ALLOWED", "Procedure " + std::string(key) + " changes state; use POST");
}

std::vector<std::string_view> pieces_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

// ---- records ----

LocalApiInfo make_info(std::string base_url) {
  LocalApiInfo info;
  info.base_url = std::move(base_url);
  return info;
}

std::uint16_t status_for_code(std::string_view code) noexcept {
  static constexpr std::pair<std::string_view, std::uint16_t> kTable[] = {
      {"BAD_REQUEST", 400},         {"UNAUTHORIZED", 401},          {"FORBIDDEN", 403},
      {"NOT_FOUND", 404},           {"METHOD_NOT_ALLOWED", 405},    {"NOT_ACCEPTABLE", 406},
      {"TIMEOUT", 408},             {"CONFLICT", 409},              {"PRECONDITION_FAILED", 412},
      {"PAYLOAD_TOO_LARGE", 413},   {"UNSUPPORTED_MEDIA_TYPE", 415}, {"UNPROCESSABLE_CONTENT", 422},
      {"TOO_MANY_REQUESTS", 429},   {"CLIENT_CLOSED_REQUEST", 499}, {"INTERNAL_SERVER_ERROR", 500},
      {"NOT_IMPLEMENTED", 501},     {"BAD_GATEWAY", 502},           {"SERVICE_UNAVAILABLE", 503},
      {"GATEWAY_TIMEOUT", 504},
  };
  for (const auto& [name, status] : kTable) {
    if (name == code) return status;
  }
  return 500;
}

ErrorRecord ErrorRecord::make(std::string code, std::string message) {
  ErrorRecord r;
  r.status = status_for_code(code);
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

Value ErrorRecord::to_json() const {
  Value v = Value::object();
  v["code"] = code;
  v["message"] = message;
  v["status"] = status;
  if (data) v["data"] = *data;
  v["defined"] = defined;
  return v;
}

unsigned ErrorRecord::http_status() const noexcept { return status >= 100 && status <= 999 ? status : 500; }

ErrorRecord bad_input(std::string_view reason) { return bad("Bad request: " + std::string(reason)); }

Route api_route(std::string_view ns, std::string_view name) {
  const std::string key = std::string(ns) + "." + std::string(name);
  const auto* row = public_api::find_operation(key);
  if (row == nullptr) base::panic("missing public API catalog entry for " + key);
  Route route;
  route.method = "POST";
  route.path = "/" + std::string(ns) + "/" + std::string(name);
  route.tags = {std::string(row->group)};
  route.summary = std::string(row->summary);
  route.description = std::string(row->description);
  return route;
}

// ---- table ----

void ProcedureTable::insert(Procedure procedure) {
  const bool inserted = index_.emplace(procedure.key, procedures_.size()).second;
  base::check(inserted, "duplicate procedure key: " + procedure.key);
  procedures_.push_back(std::move(procedure));
}

void ProcedureTable::nest(std::string_view ns, ProcedureTable inner) {
  for (auto& p : inner.procedures_) {
    p.key = std::string(ns) + "." + p.key;
    insert(std::move(p));
  }
}

const Procedure* ProcedureTable::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &procedures_[it->second];
}

// ---- helpers ----

std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ProcResult<Value> apply_meta(Value input, const Value& meta) {
  if (!meta.is_array()) return std::unexpected(bad("Invalid meta entry: expected array"));
  std::vector<Value> entries(meta.begin(), meta.end());
  return apply_meta_entries(std::move(input), entries);
}

base::Result<Value> parse_nested_query(std::string_view query) {
  constexpr std::size_t kMaxDepth = 10;
  Value root = Value::object();
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // Split "a[b][c]" into a, b, c.
    std::vector<std::string> segments;
    auto open = key.find('[');
    segments.push_back(key.substr(0, open));
    while (open != std::string::npos) {
      auto close = key.find(']', open);
      if (close == std::string::npos) return std::unexpected("unclosed bracket in key `" + key + "`");
      segments.push_back(key.substr(open + 1, close - open - 1));
      open = key.find('[', close);
      if (open != std::string::npos && open != close + 1) {
        return std::unexpected("unexpected text after `]` in key `" + key + "`");
      }
    }
    if (segments.front().empty()) return std::unexpected("empty key");
    if (segments.size() > kMaxDepth + 1) {
      return std::unexpected("key `" + key + "` is nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Value* at = &root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& seg = segments[i];
      const bool last = i + 1 == segments.size();
      bool numeric = !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (i > 0 && (seg.empty() || numeric) && (at->is_null() || at->is_array())) {
        if (at->is_null()) *at = Value::array();
        std::size_t index = at->size();
        if (numeric) {
          if (seg.size() > 6) return std::unexpected("array index `" + seg + "` is too large");
          index = static_cast<std::size_t>(std::stoul(seg));
          if (index > at->size()) index = at->size();
        }
        if (index == at->size()) at->push_back(nullptr);
        at = &(*at)[index];
      } else {
        if (at->is_null()) *at = Value::object();
        if (!at->is_object()) return std::unexpected("key `" + key + "` mixes a value and nested keys");
        at = &(*at)[seg];
      }
      if (last) {
        if (!at->is_null() && !at->is_string()) return std::unexpected("key `" + key + "` mixes a value and nested keys");
        *at = value;
      } else if (at->is_string()) {
        return std::unexpected("key `" + key + "` mixes a value and nested keys");
      }
    }
  }
  return root;
}

// ---- RPC protocol ----

PreparedCall prepare_rpc(const ProcedureTable& table, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "POST") {
    return rpc_error(ErrorRecord::make("METHOD_NOT_ALLOWED", "Only GET and POST are allowed for RPC"));
  }
  auto [path, query] = split_target(request.target);
  if (path.size() < 6 || path.substr(0, 5) != "/rpc/") {
    return rpc_error(ErrorRecord::make("NOT_FOUND", "Unknown path: " + std::string(path)));
  }
  std::string key(path.substr(5));
  std::replace(key.begin(), key.end(), '/', '.');
  const Procedure* procedure = table.find(key);
  if (procedure == nullptr) return rpc_error(ErrorRecord::make("NOT_FOUND", "Procedure not found: " + key));

  Value input = nullptr;
  if (request.method == "GET") {
    if (procedure->access == Access::change) return rpc_error(change_by_get(key));
    std::optional<std::string> data;
    if (query) {
      std::size_t pos = 0;
      while (pos <= query->size()) {
        auto amp = query->find('&', pos);
        if (amp == std::string_view::npos) amp = query->size();
        std::string_view part = query->substr(pos, amp - pos);
        if (part.substr(0, 5) == "data=") data = form_decode(part.substr(5));
        pos = amp + 1;
      }
    }
    if (data && !valid_utf8(*data)) data = std::string();
    if (data && !data->empty()) {
      auto decoded = decode_envelope(*data);
      if (!decoded) return rpc_error(decoded.error());
      input = std::move(*decoded);
    }
  } else if (is_multipart(request.content_type)) {
    auto decoded = decode_multipart(request);
    if (!decoded) return rpc_error(decoded.error());
    input = std::move(*decoded);
  } else {
    if (request.body_error) return rpc_error(bad("Failed to read body: " + *request.body_error));
    if (!request.body.empty()) {
      auto decoded = decode_envelope(request.body);
      if (!decoded) return rpc_error(decoded.error());
      input = std::move(*decoded);
    }
  }
  return PendingCall{procedure, std::move(input), true};
}

HttpResponse serve_rpc(const ProcedureTable& table, const LocalApiContext& ctx, const HttpRequest& request) {
  return run_blocking(prepare_rpc(table, request), ctx);
}

// ---- OpenAPI transport ----

RouteIndex::RouteIndex(const ProcedureTable& table) {
  for (const auto& p : table.procedures()) {
    if (!p.route.is_public()) continue;
    Entry entry{*p.route.method, {}, p.key};
    for (auto piece : pieces_of(*p.route.path)) entry.pieces.emplace_back(piece);
    entries_.push_back(std::move(entry));
  }
  auto literals = [](const Entry& e) {
    return std::count_if(e.pieces.begin(), e.pieces.end(), [](const std::string& s) {
      return !(s.size() >= 2 && s.front() == '{' && s.back() == '}');
    });
  };
  std::stable_sort(entries_.begin(), entries_.end(),
                   [&](const Entry& a, const Entry& b) { return literals(a) > literals(b); });
}

std::optional<std::pair<std::string, std::map<std::string, std::string>>> RouteIndex::match(
    std::string_view method, std::string_view path) const {
  auto pieces = pieces_of(path);
  for (const auto& e : entries_) {
    if (e.method != method || e.pieces.size() != pieces.size()) continue;
    std::map<std::string, std::string> bound;
    bool ok = true;
    for (std::size_t i = 0; i < pieces.size() && ok; ++i) {
      const auto& want = e.pieces[i];
      if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
        bound[want.substr(1, want.size() - 2)] = std::string(pieces[i]);
      } else {
        ok = want == pieces[i];
      }
    }
    if (ok) return std::make_pair(e.key, std::move(bound));
  }
  return std::nullopt;
}

PreparedCall prepare_openapi(const ProcedureTable& table, const RouteIndex& index, const HttpRequest& request) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), request.method) == std::end(kMethods)) {
    return bare_error(ErrorRecord::make("METHOD_NOT_ALLOWED", "Unsupported method: " + request.method));
  }
  auto [path, query] = split_target(request.target);
  auto matched = index.match(request.method, path);
  if (!matched) {
    return bare_error(ErrorRecord::make("NOT_FOUND", "No route matches: " + request.method + " " + std::string(path)));
  }
  const Procedure* procedure = table.find(matched->first);
  base::check(procedure != nullptr, "route index names a missing procedure");
  if (request.method == "GET" && procedure->access == Access::change) {
    return bare_error(change_by_get(procedure->key));
  }
  Value input = nullptr;
  if (is_multipart(request.content_type)) {
    auto decoded = decode_multipart(request);
    if (!decoded) return bare_error(decoded.error());
    input = std::move(*decoded);
  } else {
    if (request.body_error) return bare_error(bad("Failed to read body: " + *request.body_error));
    Value object = Value::object();
    for (auto& [name, value] : matched->second) object[name] = value;
    if (query && !query->empty()) {
      auto parsed = parse_nested_query(*query);
      if (!parsed) return bare_error(bad("Invalid query string: " + parsed.error()));
      for (auto& [name, value] : parsed->items()) object[name] = value;
    }
    std::optional<Value> whole;
    const bool has_body_method = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (has_body_method && !request.body.empty()) {
      auto parsed = base::json::parse(request.body);
      if (!parsed) return bare_error(bad("Invalid request body: " + parsed.error()));
      if (parsed->is_object()) {
        for (auto& [name, value] : parsed->items()) object[name] = value;
      } else if (object.empty()) {
        whole = std::move(*parsed);
      }
    }
    if (whole) {
      input = std::move(*whole);
    } else if (!object.empty()) {
      input = std::move(object);
    }
  }
  return PendingCall{procedure, std::move(input), false};
}

HttpResponse serve_openapi(const ProcedureTable& table, const RouteIndex& index, const LocalApiContext& ctx,
                           const HttpRequest& request) {
  return run_blocking(prepare_openapi(table, index, request), ctx);
}

// ---- calls ----

namespace detail {
boost::asio::awaitable<ProcResult<Value>> refused(ErrorRecord error) { co_return std::unexpected(std::move(error)); }
}  // namespace detail

ProcResult<Value> call_now(const PendingCall& call, const LocalApiContext& ctx) {
  try {
    return call.procedure->handler(ctx, call.input);
  } catch (const std::exception&) {
    return std::unexpected(ErrorRecord::internal("Internal server error"));
  }
}

boost::asio::awaitable<ProcResult<Value>> call_async(PendingCall call, LocalApiContext ctx) {
  try {
    auto pending = call.procedure->async_handler(std::move(ctx), std::move(call.input));
    co_return co_await std::move(pending);
  } catch (const std::exception&) {
    co_return std::unexpected(ErrorRecord::internal("Internal server error"));
  }
}

HttpResponse finish_call(const PendingCall& call, ProcResult<Value> result) {
  if (call.rpc) {
    if (!result) return rpc_error(result.error());
    return rpc_envelope(200, *result);
  }
  if (!result) return bare_error(result.error());
  return json_response(200, *result);
}

}  // namespace app_lib::local_api
