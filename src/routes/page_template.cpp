// Parser and renderer of the page templates.
#include "routes/page_template.hpp"

#include <cctype>

#include "utils/text.hpp"

namespace routes {
namespace {

// Compiles page text once into a tree of text, field and if nodes, then renders that tree against
// a map of values as often as needed. Parsing scans from one "{{" to the next, and a stack of open
// ifs decides which list a new node joins; a finished if moves into the list around it. Rendering
// walks the tree recursively and takes one branch of each if. The set stores a template only after
// it has parsed, so a failed parse leaves any earlier one of that name in place.
constexpr std::string_view kWhiteSpace = " \t\n\r";
bool IsSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

// ".name" with a Go-style identifier; returns the name or "" when `s` is something else.
std::string_view FieldName(std::string_view s) {
  // The size check makes name[0] below valid: a lone "." is refused here, and ".a.b" fails in the
  // loop at its second dot.
  if (s.size() < 2 || s[0] != '.') return {};
  std::string_view name = s.substr(1);
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return {};
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
  return name;
}

int LineAt(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes that are not UTF-8 stay as they are; only NUL is replaced.
  utils::AppendEscapedText(out, text, [](utils::Utf8Char ch, std::string_view, utils::EscapeBuffer&) {
    if (ch.Valid() && ch.code_point == 0) return utils::kReplacementChar;
    return ch.Valid() ? utils::HtmlEntity(ch.code_point) : std::string_view();
  });
  return out;
}

utils::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  auto fail = [&](size_t pos, std::string what) -> utils::Error {
    return utils::Error{
        "template: " + std::string(name) + ":" + std::to_string(LineAt(text, pos)) + ": " + what, nullptr};
  };
  struct Open {
    Node node;
    bool in_else = false;
    size_t pos = 0;
  };
  std::vector<Node> top;
  std::vector<Open> stack;
  // Looked up afresh for each node, because the reference points into the stack's last element and
  // a push or pop there ends its validity.
  auto current = [&]() -> std::vector<Node>& {
    if (stack.empty()) return top;
    return stack.back().in_else ? stack.back().node.else_nodes : stack.back().node.then_nodes;
  };
  auto add_text = [&](std::string_view s) {
    if (s.empty()) return;
    auto& nodes = current();
    if (!nodes.empty() && nodes.back().kind == Node::Kind::kText) {
      nodes.back().text += s;
    } else {
      Node n;
      n.text = std::string(s);
      nodes.push_back(std::move(n));
    }
  };

  size_t pos = 0;
  bool trim_next = false;
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // Done before the end-of-text test, so a " -}}" also trims the text after the last action.
    if (trim_next)
      while (!literal.empty() && IsSpace(literal.front())) literal.remove_prefix(1);
    if (open == std::string_view::npos) {
      add_text(literal);
      break;
    }
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    std::string_view action = text.substr(open + 2, close - open - 2);
    // "{{- " and " -}}" trim the white space beside the action.
    if (action.size() >= 2 && action[0] == '-' && IsSpace(action[1])) {
      action.remove_prefix(1);
      while (!literal.empty() && IsSpace(literal.back())) literal.remove_suffix(1);
    }
    trim_next = false;
    // For "a {{- .x -}} b" the action "- .x -" becomes " .x ", the literal "a " becomes "a", and
    // the flag turns the next literal " b" into "b". Without the space, as in "{{-.x}}", the dash
    // stays and the action is refused below.
    if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
      action.remove_suffix(1);
      trim_next = true;
    }
    // Must precede the action's handling, which may change the current list: the text before an
    // {{else}} still belongs to the then branch.
    add_text(literal);
    std::string_view body = utils::TrimAny(action, kWhiteSpace);

    if (auto field = FieldName(body); !field.empty()) {
      Node n;
      n.kind = Node::Kind::kField;
      n.text = std::string(field);
      current().push_back(std::move(n));
    } else if (body.starts_with("if") && body.size() > 2 && IsSpace(body[2])) {
      auto cond = FieldName(utils::TrimAny(body.substr(2), kWhiteSpace));
      if (cond.empty()) return fail(open, "unsupported condition in {{" + std::string(action) + "}}");
      Open o;
      o.node.kind = Node::Kind::kIf;
      o.node.text = std::string(cond);
      o.pos = open;
      stack.push_back(std::move(o));
    } else if (body == "else") {
      // Refuses an else outside an if as well as a second one in the same if.
      if (stack.empty() || stack.back().in_else) return fail(open, "unexpected {{else}}");
      stack.back().in_else = true;
    } else if (body == "end") {
      if (stack.empty()) return fail(open, "unexpected {{end}}");
      // Moved out before the pop destroys it; after the pop, current() is the enclosing list,
      // where the finished if belongs.
      Node done = std::move(stack.back().node);
      stack.pop_back();
      current().push_back(std::move(done));
    } else {
      return fail(open, "unsupported action {{" + std::string(action) + "}}");
    }
    pos = close + 2;
  }
  // With several ifs open, the innermost is named, at the line where the text ends.
  if (!stack.empty())
    return fail(text.size(), "unexpected EOF: {{if ." + stack.back().node.text + "}} has no {{end}}");
  Template parsed;
  parsed.nodes_ = std::move(top);
  return parsed;
}

void Template::RenderNodes(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kField: {
        auto it = data.find(n.text);
        if (it == data.end()) break;
        if (auto* b = std::get_if<bool>(&it->second)) {
          out += *b ? "true" : "false";
        } else {
          out += HtmlEscape(std::get<std::string>(it->second));
        }
        break;
      }
      case Node::Kind::kIf: {
        // A missing name stays false. A text is true when not empty, so the text "false" takes the
        // then branch.
        bool truth = false;
        if (auto it = data.find(n.text); it != data.end()) {
          if (auto* b = std::get_if<bool>(&it->second)) {
            truth = *b;
          } else {
            truth = !std::get<std::string>(it->second).empty();
          }
        }
        RenderNodes(truth ? n.then_nodes : n.else_nodes, data, out);
        break;
      }
    }
  }
}

// The view points into this template's own node, and RenderPage sends it without a copy, so the
// template must stay alive and unreplaced until that answer is written.
std::optional<std::string_view> Template::StaticText() const {
  if (nodes_.empty()) return std::string_view();
  if (nodes_.size() == 1 && nodes_[0].kind == Node::Kind::kText) return std::string_view(nodes_[0].text);
  return std::nullopt;
}

std::string Template::Render(const TemplateData& data) const {
  std::string out;
  RenderNodes(nodes_, data, out);
  return out;
}

utils::Result<void> TemplateSet::Add(std::string_view name, std::string_view text) {
  utils::Result<Template> parsed = Template::Parse(name, text);
  if (!parsed) return parsed.error();
  templates_.insert_or_assign(std::string(name), std::move(*parsed));
  return {};
}

// Adding other names leaves the returned pointer valid, since map elements do not move.
const Template* TemplateSet::Find(std::string_view name) const {
  auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second;
}

std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : templates_) names.push_back(name);
  return names;
}

}  // namespace routes
