// The console's page templates: `{{.name}}` inserts a value HTML-escaped and
// `{{if .name}}...{{else}}...{{end}}` chooses on a value's truth. Any other action is a
// parse error, so a page that needs more fails at start-up instead of rendering wrongly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace routes {

// A page value: a flag or a text. Missing names are false and insert nothing.
using TemplateValue = std::variant<bool, std::string>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

class Template {
 public:
  // Parses `text`; errors read "template: <name>:<line>: <what>".
  static utils::Result<Template> Parse(std::string_view name, std::string_view text);
  std::string Render(const TemplateData& data) const;
  // The text of a template without actions (the same for every render), else nullopt.
  std::optional<std::string_view> StaticText() const;

 private:
  struct Node {
    enum class Kind { kText, kField, kIf } kind = Kind::kText;
    std::string text;  // literal text, or the value's name
    std::vector<Node> then_nodes;
    std::vector<Node> else_nodes;
  };
  static void RenderNodes(const std::vector<Node>& nodes, const TemplateData& data, std::string& out);

  std::vector<Node> nodes_;
};

// The page templates by file name.
class TemplateSet {
 public:
  // Parses `text` as the template `name`, replacing one of the same name.
  utils::Result<void> Add(std::string_view name, std::string_view text);
  const Template* Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Template, std::less<>> templates_;
};

// `text` with & < > " ' and NUL replaced for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace routes
