// The page templates: any text parses or gives a located error; a parsed template
// renders with values escaped, and a text without actions renders as itself.
#include "fuzz_support.hpp"
#include "routes/page_template.hpp"

namespace {

// Every inserted value holds a NUL, which escaping replaces: a NUL in a page rendered
// from a text without one means a value went in unescaped.
constexpr char kMarkerText[] = "<fz&\"'\0>";
constexpr std::string_view kMarker{kMarkerText, sizeof kMarkerText - 1};

void CheckEscape(std::string_view text) {
  std::string out = routes::HtmlEscape(text);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'' && c != '\0', out);
    if (c == '&') {
      std::string_view rest = std::string_view(out).substr(i + 1);
      FUZZ_CHECK(rest.starts_with("amp;") || rest.starts_with("lt;") || rest.starts_with("gt;") ||
                     rest.starts_with("#34;") || rest.starts_with("#39;"),
                 out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  CheckEscape(text);

  utils::Result<routes::Template> parsed = routes::Template::Parse("fuzz.html", text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().text.starts_with("template: fuzz.html:"), parsed.error().text);
    return 0;
  }
  const routes::Template& page = *parsed;
  const std::string marker(kMarker);
  routes::TemplateData values{{"a", true}, {"b", false}, {"s", marker}, {"e", std::string()}, {"x", marker}};
  std::string rendered = page.Render(values);
  std::string empty = page.Render({});
  if (text.find('\0') == std::string_view::npos) FUZZ_CHECK(rendered.find('\0') == std::string::npos, rendered);
  if (text.find("{{") == std::string_view::npos) {
    FUZZ_CHECK(rendered == text, rendered);
    FUZZ_CHECK(empty == text, empty);
    FUZZ_CHECK(page.StaticText() == std::optional<std::string_view>(text), text);
  }
  if (auto fixed = page.StaticText()) FUZZ_CHECK(rendered == *fixed && empty == *fixed, rendered);

  routes::TemplateSet set;
  FUZZ_CHECK(set.Add("fuzz.html", text), text);
  FUZZ_CHECK(set.Find("fuzz.html") != nullptr, text);
  return 0;
}
