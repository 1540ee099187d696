// The embedded prompt catalog: parsing, lookup of named templates and the rendering
// services with the local date and time added to every context.
#include "app_lib/polish/prompt_templates/catalog.h"

#include <ctime>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "app_lib/polish/prompt_templates/engine.h"
#include "base/check.h"
#include "app_lib/yaml_reader.h"

namespace app_lib::polish::detail {
std::span<const std::string_view> embedded_polish_catalogs();
}  // namespace app_lib::polish::detail

namespace app_lib::prompt_templates {

constexpr auto json_record(base::json::Tag<PromptRenderMessage>) {
  using namespace base::json;
  using M = PromptRenderMessage;
  return record<M>("PromptRenderMessage", field("role", &M::role), field("content", &M::content));
}
constexpr auto json_record(base::json::Tag<PromptRenderTemplate>) {
  using namespace base::json;
  using T = PromptRenderTemplate;
  return record<T>("PromptRenderTemplate", field("aliases", &T::aliases).defaulted(),
                   field("output", &T::output).defaulted(), field("json_schema", &T::json_schema),
                   field("messages", &T::messages));
}

namespace {

using Json = base::json::Value;

[[nodiscard]] std::string local_time_text(const char* format, bool colon_offset) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  std::string out(buf, n);
  if (colon_offset && out.size() >= 5) {
    // strftime's %z is "+hhmm"; the prompt wants "+hh:mm".
    const std::string minutes = out.substr(out.size() - 2);
    out.resize(out.size() - 2);
    out += ':';
    out += minutes;
  }
  return out;
}

}  // namespace

std::string_view embedded_prompt_catalog() { return polish::detail::embedded_polish_catalogs()[0]; }

base::Result<PromptCatalogFile> parse_catalog(std::string_view yaml_text) {
  auto fail = [](std::string_view what) {
    return std::unexpected(fmt::format("parse embedded prompt catalog: {}", what));
  };
  auto doc = yaml::yaml_to_json(yaml_text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: expected struct PromptCatalogFile");
  if (!doc->contains("polish_templates")) return fail("missing field `polish_templates`");
  if (!doc->contains("render_templates")) return fail("missing field `render_templates`");
  PromptCatalogFile file;
  auto templates = base::json::decode_value<std::vector<polish::PolishTemplate>>((*doc)["polish_templates"]);
  if (!templates) return fail(templates.error());
  file.polish_templates = std::move(*templates);
  const Json& renders = (*doc)["render_templates"];
  if (!renders.is_object()) return fail("invalid type: expected a map of render templates");
  for (auto it = renders.begin(); it != renders.end(); ++it) {
    auto tmpl = base::json::decode_value<PromptRenderTemplate>(it.value());
    if (!tmpl) return fail(fmt::format("render template {}: {}", it.key(), tmpl.error()));
    file.render_templates.emplace_back(it.key(), std::move(*tmpl));
  }
  return file;
}

base::Result<PromptCatalogFile> load_catalog() { return parse_catalog(embedded_prompt_catalog()); }

const PromptCatalogFile& catalog() {
  static const PromptCatalogFile parsed = [] {
    auto file = load_catalog();
    if (!file) base::panic(fmt::format("failed to load prompt catalog: {}", file.error()));
    return std::move(*file);
  }();
  return parsed;
}

std::vector<polish::PolishTemplate> catalog_polish_templates() {
  auto file = load_catalog();
  if (!file) base::panic(fmt::format("failed to load prompt catalog: {}", file.error()));
  return std::move(file->polish_templates);
}

void insert_current_time(Json& object, std::string date, std::string time) {
  if (!object.contains("current_date")) object["current_date"] = std::move(date);
  if (!object.contains("current_time")) object["current_time"] = std::move(time);
}

base::Result<Json> render_context_with_current_time(const Json& context) {
  std::string date = local_time_text("%Y-%m-%d", false);
  std::string time = local_time_text("%Y-%m-%d %H:%M:%S %z", true);
  Json object = context.is_object() ? context : Json{{"value", context}};
  insert_current_time(object, std::move(date), std::move(time));
  return object;
}

base::Result<std::vector<RenderedPromptMessage>> render_messages(std::string_view name, const Json& context) {
  const PromptCatalogFile& file = catalog();
  const PromptRenderTemplate* found = nullptr;
  for (const auto& [key, tmpl] : file.render_templates) {
    if (key == name) {
      found = &tmpl;
      break;
    }
  }
  if (found == nullptr) {
    for (const auto& [key, tmpl] : file.render_templates) {
      for (const auto& alias : tmpl.aliases) {
        if (polish::trim(alias) == name) found = &tmpl;
      }
      if (found != nullptr) break;
    }
  }
  if (found == nullptr) return std::unexpected(fmt::format("prompt template not found: {}", name));
  auto ctx = render_context_with_current_time(context);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<RenderedPromptMessage> out;
  for (const auto& message : found->messages) {
    auto text = render_text(message.content, *ctx);
    if (!text) return std::unexpected(fmt::format("render prompt template {}: {}", name, text.error()));
    const std::string_view trimmed = polish::trim(*text);
    if (!trimmed.empty()) out.push_back({message.role, std::string(trimmed)});
  }
  return out;
}

base::Result<std::string> render_template_fragment(std::string_view text, const Json& context) {
  auto ctx = render_context_with_current_time(context);
  if (!ctx) return std::unexpected(ctx.error());
  auto out = render_text(text, *ctx);
  if (!out) return std::unexpected(fmt::format("render prompt fragment: {}", out.error()));
  return std::string(polish::trim(*out));
}

std::string format_prompt_messages(const std::vector<RenderedPromptMessage>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("[{}]\n{}", messages[i].role, messages[i].content);
  }
  return out;
}

}  // namespace app_lib::prompt_templates
