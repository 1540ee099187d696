// The template engine against python3-jinja2 as oracle (a corpus of cases and seeded
// random templates, rendered by a python3 child and compared byte for byte), plus the
// behaviours where the engine deliberately differs or reports its own errors.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_lib/polish/prompt_templates/catalog.h"
#include "app_lib/polish/prompt_templates/engine.h"
#include "base/process/run.h"

namespace {

using app_lib::prompt_templates::render_text;
using Json = base::json::Value;

struct Case {
  std::string tmpl;
  Json context;
};

struct OracleResult {
  bool ok = false;
  std::string out;
  std::string error;
};

// Renders every case with python3-jinja2 in one child process.
std::vector<OracleResult> oracle(const std::vector<Case>& cases) {
  Json input = Json::array();
  for (const auto& c : cases) input.push_back(Json{{"template", c.tmpl}, {"context", c.context}});
  base::process::Command command;
  command.program = "python3";
  command.args = {POLISH_ORACLE_SCRIPT};
  command.env = base::process::Environment::inherit();
  command.input = input.dump();
  base::process::RunOptions options;
  options.stdout_cap = std::size_t{64} << 20;
  // One interpreter renders every case: a second or two alone, but far longer when the
  // whole suite shares a loaded machine; the bound (under the test's own limit) only guards
  // against a hung child.
  options.timeout = std::chrono::seconds(100);
  auto output = base::process::run(command, options);
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error());
  if (!output) return {};
  EXPECT_TRUE(output->status.success()) << output->stderr_data;
  std::vector<OracleResult> results;
  for (const auto& r : Json::parse(output->stdout_data)) {
    results.push_back({r["ok"].get<bool>(), r.value("out", ""), r.value("error", "")});
  }
  EXPECT_EQ(results.size(), cases.size());
  return results;
}

void expect_same_as_oracle(const std::vector<Case>& cases) {
  const auto expected = oracle(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto ours = render_text(cases[i].tmpl, cases[i].context);
    SCOPED_TRACE("template: " + cases[i].tmpl + "\ncontext: " + cases[i].context.dump());
    ASSERT_EQ(ours.has_value(), expected[i].ok) << (ours ? "ours rendered: " + *ours : "ours failed: " + ours.error())
                                                << "\noracle: " << expected[i].error;
    if (ours) {
      EXPECT_EQ(*ours, expected[i].out);
    }
  }
}

Json sample_context() {
  return Json::parse(R"({
    "s": "a b", "e": "", "n": 0, "i": 3, "neg": -7, "f": 1.5, "g": 0.0001, "big": 1e22, "t": true, "no": false,
    "z": null, "l": ["x", 2, true, null], "el": [], "o": {"k": "v", "m": {"x": 1, "y": ""}, "e": ""},
    "eo": {}, "cn": "中文", "ln": "line1\nline2"
  })");
}

TEST(TemplateEngineOracle, CorpusMatchesJinja) {
  const Json ctx = sample_context();
  const std::vector<std::string> templates = {
      // Printing and literals.
      "plain text", "", "\n", "a\n", "a\n\n", "a\r\nb\rc\r\n", "{{ s }}|{{e}}|{{ n }}|{{ i }}|{{ neg }}",
      "{{ f }} {{ g }} {{ big }} {{ 2.50 }} {{ 1e3 }} {{ 0.1 }}", "{{ t }} {{ no }} {{ z }} {{ true }} {{ None }}",
      "{{ 'single' }}{{ \"double\" }}{{ 'a' 'b' }}", "{{ 'x\\ny' }}|{{ 'q\\'s' }}|{{ \"\\d\" }}", "{{ 42 }}{{ (i) }}",
      "{{ cn }}{{ ln }}", "{{ undefined_name }}[{{ o.missing }}]{{ o['nope'] }}",
      // Attribute and key access.
      "{{ o.k }}{{ o['k'] }}{{ o[\"m\"].x }}{{ o.m['x'] }}", "{{ l[0] }}{{ l[1] }}{{ l[-1] }}[{{ l[9] }}]",
      "{{ s[0] }}{{ cn[1] }}", "{{ z.attr }}|{{ s.k }}|{{ i.k }}", "{{ u.k }}", "{{ u['k'] }}", "{{ o.missing.deeper }}",
      // Conditions.
      "{% if t %}yes{% endif %}", "{% if no %}a{% elif n %}b{% elif s %}c{% else %}d{% endif %}",
      "{% if u %}a{% else %}b{% endif %}", "{% if el or eo or e or n or z %}a{% else %}b{% endif %}",
      "{% if not u and s %}x{% endif %}{% if not (t and no) %}y{% endif %}", "{{ s and i }}|{{ e or 'fb' }}|{{ not s }}",
      "{% if i == 3 %}a{% endif %}{% if i != 3 %}b{% endif %}{% if t == 1 %}c{% endif %}{% if f == 1.5 %}d{% endif %}",
      "{% if u == u %}a{% endif %}{% if u == z %}b{% endif %}{% if l == l %}c{% endif %}{% if el != eo %}d{% endif %}",
      "{{ 1 == 1 == 1 }}{{ 1 == 1 != 1 }}{{ o == o }}{{ o.m == o.m }}", "{% if o.m.x %}deep{% endif %}",
      // Loops.
      "{% for x in l %}[{{ x }}]{% endfor %}", "{% for x in u %}never{% endfor %}done",
      "{% for x in el %}a{% else %}empty{% endfor %}", "{% for k in o %}{{ k }},{% endfor %}",
      "{% for c in cn %}<{{ c }}>{% endfor %}", "{% for x in l %}{% for y in l %}{{ x }}{{ y }} {% endfor %}{% endfor %}",
      "{% for s in l %}{{ s }}{% endfor %}{{ s }}", "{% for x in z %}{% endfor %}", "{% for x in i %}{% endfor %}",
      // Whitespace control and comments.
      "a  {{- s -}}  b", "a\n  {%- if t -%}\n  x\n  {%- endif -%}\n  b", "a {# note #} b", "a {#- note -#} b",
      "line\n{% if t %}\nkept\n{% endif %}\nend\n", "  {% for x in l %}\n  - {{ x }}\n  {% endfor %}\n",
      "{#\nmulti\nline\n#}after", "{{- s }}", "x {%- if t %} y{% endif -%} ",
      // Syntax errors on both sides.
      "{% if t %}unclosed", "{{ s", "{% endif %}", "{% for %}", "{{ }}", "{% if t %}{% endfor %}", "{# open", "{{ o. }}", "{{ l[0 }}",
  };
  std::vector<Case> cases;
  for (const auto& t : templates) cases.push_back({t, ctx});
  expect_same_as_oracle(cases);
}

// Seeded random templates of the subset. They print only scalars: lists and objects
// print as compact JSON here and as Python's repr in the oracle.
class RandomTemplates {
 public:
  explicit RandomTemplates(std::uint32_t seed) : rng_(seed) {}

  std::string make() { return body(0); }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  const T& one(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }

  std::string scalar() {
    static const std::vector<std::string> leaves = {
        "s", "e", "n", "i", "neg", "f", "t", "no", "z", "u", "o.k", "o['k']", "o.m.x", "o.m['y']", "o.missing",
        "o.e", "cn", "l[0]", "l[1]", "l[-1]", "l[7]", "s[1]", "'lit'", "\"q\"", "7", "0", "2.5", "true", "none"};
    switch (pick(8)) {
      case 0: return "(not " + scalar() + ")";
      case 1: return "(" + scalar() + " and " + scalar() + ")";
      case 2: return "(" + scalar() + " or " + scalar() + ")";
      case 3: return "(" + any() + (pick(2) ? " == " : " != ") + any() + ")";
      default: return one(leaves);
    }
  }

  std::string any() {
    static const std::vector<std::string> leaves = {"l", "el", "o", "eo", "o.m", "u", "z"};
    return pick(3) == 0 ? one(leaves) : scalar();
  }

  std::string cond() { return pick(4) == 0 ? any() : scalar(); }

  std::string open(const std::string& inner) {
    return std::string(pick(4) == 0 ? "{%- " : "{% ") + inner + (pick(4) == 0 ? " -%}" : " %}");
  }

  std::string text() {
    static const std::vector<std::string> texts = {"a", " ", "\n", "  \n  ", "word ", "\n\n", "中", "-", "\t", "}"};
    std::string out;
    for (int k = pick(3); k >= 0; --k) out += one(texts);
    return out;
  }

  std::string body(int depth) {
    std::string out;
    for (int k = pick(4); k >= 0; --k) {
      const int choice = depth >= 3 ? pick(3) : pick(7);
      switch (choice) {
        case 0: out += text(); break;
        case 1:
          out += std::string(pick(4) == 0 ? "{{- " : "{{ ") + scalar() + (pick(4) == 0 ? " -}}" : " }}");
          break;
        case 2: out += pick(3) == 0 ? "{#- c -#}" : "{# c #}"; break;
        case 3:
        case 4: {
          out += open("if " + cond()) + body(depth + 1);
          for (int e = pick(3); e > 0; --e) out += open("elif " + cond()) + body(depth + 1);
          if (pick(2)) out += open("else") + body(depth + 1);
          out += open("endif");
          break;
        }
        default: {
          static const std::vector<std::string> iterables = {"l", "el", "o", "eo", "u", "s", "cn", "o.m"};
          const std::string var = pick(2) ? "x" : "s";
          out += open("for " + var + " in " + one(iterables)) + body(depth + 1);
          if (pick(3) == 0) out += open("else") + body(depth + 1);
          out += open("endfor");
          break;
        }
      }
    }
    return out;
  }

  std::mt19937 rng_;
};

TEST(TemplateEngineOracle, SeededRandomTemplatesMatchJinja) {
  const Json ctx = sample_context();
  std::vector<Case> cases;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    RandomTemplates gen(seed);
    cases.push_back({gen.make(), ctx});
  }
  expect_same_as_oracle(cases);
}

TEST(TemplateEngineOracle, CatalogTemplatesMatchJinja) {
  const Json full = Json::parse(R"({
    "input": "嗯 帮我 整理一下", "memory": "术语：Murmex", "hotwords": "Murmex\nKivo", "target_language": "en",
    "target_language_label": "English", "selected_text": "Thank you,\n\nIlvo Dask",
    "focused_app": {"platform_identity": "com.apple.Notes", "display_name": "Notes", "process_id": 42,
                    "executable_path": null},
    "delivery_profile": {"id": "apple_notes", "label": "Apple Notes", "prompt_hint": "hint",
                         "plan_kind": "apple_notes_native", "system_smart_key_id": "k1"},
    "polish_scenario": {"id": "notes_document", "label": "Notes Or Document", "reference": "ref",
                        "examples": [{"spoken": "a", "formatted": "- [ ] a"}, {"spoken": "b", "formatted": "b"}]},
    "current_time": "2026-01-02 03:04:05 +08:00", "personalization_learning_enabled": true,
    "result_revision": true, "app_context_json": "{}", "selected_text_json": "\"x\"", "voice_request": "v",
    "question": "q", "profile_items_json": "[]", "evidence_json": "{}"
  })");
  const Json partial = Json::parse(R"({
    "input": "", "memory": "", "hotwords": "", "target_language_label": "", "selected_text": "",
    "focused_app": {"platform_identity": null, "display_name": "App"}, "delivery_profile": null,
    "polish_scenario": {"id": "t", "label": "T", "reference": "r", "examples": []}, "question": "q"
  })");
  std::vector<std::string> sources;
  const auto& file = app_lib::prompt_templates::catalog();
  for (const auto& t : file.polish_templates) sources.push_back(t.prompt);
  for (const auto& [name, tmpl] : file.render_templates) {
    for (const auto& m : tmpl.messages) sources.push_back(m.content);
  }
  std::vector<Case> cases;
  for (const auto& src : sources) {
    for (const Json* ctx : {&full, &partial}) cases.push_back({src, *ctx});
    cases.push_back({src, Json::object()});
  }
  expect_same_as_oracle(cases);
}

TEST(TemplateEngine, ListsAndObjectsPrintAsCompactJson) {
  const Json ctx = sample_context();
  const std::vector<std::pair<std::string, std::string>> table = {
      {"{{ l }}", R"(["x",2,true,null])"},
      {"{{ el }}{{ eo }}", "[]{}"},
      {"{{ o.m }}", R"({"x":1,"y":""})"},
      {"{{ e or l }}", R"(["x",2,true,null])"},
      {"{% for x in [1] %}{% endfor %}", ""},
  };
  for (const auto& [tmpl, want] : table) {
    const auto out = render_text(tmpl, ctx);
    if (tmpl.find("[1]") != std::string::npos) {
      // List literals are outside the subset.
      EXPECT_FALSE(out.has_value()) << tmpl;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << tmpl << ": " << out.error();
    EXPECT_EQ(*out, want) << tmpl;
  }
}

TEST(TemplateEngine, ErrorsNameTheirLine) {
  const Json ctx = sample_context();
  const std::vector<std::pair<std::string, std::string>> table = {
      {"ok\nok\n{% if t %}\nnever closed", "syntax error at line 4: unexpected end of template, expected 'elif'"},
      {"a\n{{ s | upper }}", "syntax error at line 2: unexpected '|'"},
      {"\n\n{% include 'x' %}", "syntax error at line 3: encountered unknown tag 'include'"},
      {"{% set x = 1 %}", "syntax error at line 1: unexpected '='"},
      {"{{ 1 + 2 }}", "syntax error at line 1: unexpected '+'"},
      {"x\n{{ u.attr }}", "'u' is undefined (line 2)"},
      {"{{ o.missing.attr }}", "'dict object' has no attribute 'missing' (line 1)"},
      {"{% for x in z %}{% endfor %}", "'NoneType' object is not iterable (line 1)"},
  };
  for (const auto& [tmpl, want] : table) {
    const auto out = render_text(tmpl, ctx);
    ASSERT_FALSE(out.has_value()) << tmpl;
    EXPECT_EQ(out.error(), want);
  }
}

TEST(TemplateEngine, NestingIsBounded) {
  std::string deep;
  for (int k = 0; k < 200; ++k) deep += "{% if t %}";
  for (int k = 0; k < 200; ++k) deep += "{% endif %}";
  auto out = render_text(deep, sample_context());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("too deep"), std::string::npos);

  std::string shallow;
  for (int k = 0; k < 30; ++k) shallow += "{% if t %}";
  shallow += "in";
  for (int k = 0; k < 30; ++k) shallow += "{% endif %}";
  EXPECT_EQ(render_text(shallow, sample_context()).value_or("failed"), "in");

  std::string parens(500, '(');
  EXPECT_FALSE(render_text("{{ " + parens + "1" + std::string(500, ')') + " }}", Json::object()).has_value());
}

TEST(TemplateEngine, RenderingWorkIsBounded) {
  // Loops nested twenty deep over three items would run 3^20 times.
  const auto nested = [](int depth, const std::string& inner) {
    std::string tmpl;
    for (int k = 0; k < depth; ++k) tmpl += "{% for v" + std::to_string(k) + " in items %}";
    tmpl += inner;
    for (int k = 0; k < depth; ++k) tmpl += "{% endfor %}";
    return tmpl;
  };
  const Json ctx = {{"items", {1, 2, 3}}, {"big", std::string(1 << 20, 'b')}};
  const std::vector<std::pair<std::string, std::string>> refused = {
      {nested(20, "x"), "too many loop passes (more than 100000) (line 1)"},
      {nested(3, "{{ big }}"), "rendered text too large (more than 16777216 bytes) (line 1)"},
      {nested(3, std::string(1 << 20, 't')), "rendered text too large (more than 16777216 bytes) (line 1)"},
  };
  for (const auto& [tmpl, want] : refused) {
    const auto out = render_text(tmpl, ctx);
    ASSERT_FALSE(out.has_value()) << tmpl.substr(0, 60);
    EXPECT_EQ(out.error(), want);
  }
  // Up to the bounds a render completes: 3^10 passes, 3^2 copies of a mebibyte.
  EXPECT_EQ(render_text(nested(10, "x"), ctx).value_or("").size(), 59049u);
  EXPECT_EQ(render_text(nested(2, "{{ big }}"), ctx).value_or("").size(), 9u << 20);
}

}  // namespace
