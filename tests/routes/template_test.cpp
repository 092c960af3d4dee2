// Page templates: rendering, parse errors, loading the set from a folder, and the start
// that ends with status 2 when a template does not parse.
#include <gtest/gtest.h>

#include <cstdlib>

#include "routes/embedded.hpp"
#include "routes/page_template.hpp"
#include "routes/server.hpp"
#include "utils/log.hpp"

namespace routes_test {
namespace {

using routes::TemplateData;

TEST(TemplateTest, Renders) {
  struct Case {
    std::string text;
    TemplateData data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain <b>text</b>", {}, "plain <b>text</b>"},
      {"{{if .ok}}green{{else}}red{{end}}", {{"ok", true}}, "green"},
      {"{{if .ok}}green{{else}}red{{end}}", {{"ok", false}}, "red"},
      {"{{if .ok}}green{{else}}red{{end}}", {}, "red"},
      {"{{ if .ok }}yes{{ end }}", {{"ok", true}}, "yes"},
      {"{{if .ok}}yes{{end}}", {{"ok", false}}, ""},
      {"{{if .a}}{{if .b}}ab{{else}}a{{end}}{{else}}none{{end}}", {{"a", true}, {"b", false}}, "a"},
      {"{{if .s}}set{{end}}", {{"s", std::string("x")}}, "set"},
      {"{{if .s}}set{{else}}empty{{end}}", {{"s", std::string()}}, "empty"},
      {"<p>{{.name}}</p>",
       {{"name", std::string("<a href=\"x\">&'")}},
       "<p>&lt;a href=&#34;x&#34;&gt;&amp;&#39;</p>"},
      {"{{.flag}}", {{"flag", true}}, "true"},
      {"[{{.missing}}]", {}, "[]"},
      {"a  {{- .x -}}  b", {{"x", std::string("X")}}, "aXb"},
      {"数据库{{if .database_status}}连接成功{{else}}连接失败{{end}}",
       {{"database_status", true}},
       "数据库连接成功"},
  };
  for (const auto& c : cases) {
    auto t = routes::Template::Parse("t.html", c.text);
    // Stops the test at the first case that does not parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(t) << c.text << ": " << t.error().text;
    EXPECT_EQ(c.expected, t->Render(c.data)) << c.text;
  }
}

TEST(TemplateTest, UnsupportedActionsAreErrors) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"{{range .items}}x{{end}}", "template: t.html:1: unsupported action {{range .items}}"},
      {"line\n{{template \"x\"}}", "template: t.html:2: unsupported action {{template \"x\"}}"},
      {"{{/* note */}}", "template: t.html:1: unsupported action {{/* note */}}"},
      {"{{.a.b}}", "template: t.html:1: unsupported action {{.a.b}}"},
      {"{{if .a}}x", "template: t.html:1: unexpected EOF: {{if .a}} has no {{end}}"},
      {"x{{end}}", "template: t.html:1: unexpected {{end}}"},
      {"{{else}}", "template: t.html:1: unexpected {{else}}"},
      {"{{if .a}}1{{else}}2{{else}}3{{end}}", "template: t.html:1: unexpected {{else}}"},
      {"{{if not .a}}1{{end}}", "template: t.html:1: unsupported condition in {{if not .a}}"},
      {"{{.a", "template: t.html:1: unclosed action"},
  };
  for (const auto& c : cases) {
    auto t = routes::Template::Parse("t.html", c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(c.error, t.error().text) << c.text;
  }
}

// Only names ending in .html directly under templates/ are taken, and ".html" alone qualifies. The
// names come back sorted and without the folder, although b.html was added first.
TEST(TemplateTest, LoadTemplateTakesHtmlFilesOfTheFolder) {
  routes::FileSet assets;
  assets.Add("templates/b.html", "B");
  assets.Add("templates/a.html", "A{{.x}}");
  assets.Add("templates/.html", "dot");
  assets.Add("templates/notes.txt", "{{bad}}");
  assets.Add("templates/page.htm", "{{bad}}");
  assets.Add("templates/sub/c.html", "{{bad}}");
  auto set = routes::LoadTemplate(assets);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ((std::vector<std::string>{".html", "a.html", "b.html"}), set->Names());

  // A set without templates is an error, not an empty result.
  routes::FileSet empty;
  EXPECT_FALSE(routes::LoadTemplate(empty));
}

TEST(TemplateTest, EmbeddedPagesParseAndShowTheDatabaseStatus) {
  auto set = routes::LoadTemplate(routes::Assets());
  ASSERT_TRUE(set) << set.error().text;
  ASSERT_TRUE(set->Find("admin.html"));
  ASSERT_TRUE(set->Find("login.html"));
  // Each state is checked for its own message and for the absence of the other, so a page that
  // showed both branches would fail.
  std::string up = set->Find("admin.html")->Render({{"database_status", true}});
  std::string down = set->Find("admin.html")->Render({{"database_status", false}});
  EXPECT_NE(std::string::npos, up.find("数据库连接成功"));
  EXPECT_EQ(std::string::npos, up.find("数据库连接失败"));
  EXPECT_NE(std::string::npos, down.find("数据库连接失败"));
  EXPECT_EQ(std::string::npos, down.find("数据库连接成功"));
}

// The statement runs in a child process, whose exit status and stderr are then matched. The
// message is a regular expression, hence the escaped braces. admin.html parses, so the failure
// comes from login.html.
TEST(TemplateDeathTest, BadTemplateEndsStartWithStatus2) {
  routes::FileSet assets;
  assets.Add("templates/admin.html", "ok");
  assets.Add("templates/login.html", "{{range .x}}{{end}}");
  // The start's failure unwinds to main, which exits with its status.
  EXPECT_EXIT(
      {
        routes::Engine engine;
        net::io_context io;
        try {
          routes::InitV1RoutesFrom(engine, io, assets, routes::StaticFiles(), 1, {});
        } catch (const utils::StartFailure& failure) {
          // Turns the exception into the child's exit status; a statement that ran to its end
          // without exiting would fail the test.
          std::exit(failure.status);
        }
      },
      ::testing::ExitedWithCode(2), "template: login.html:1: unsupported action \\{\\{range .x\\}\\}");
}

// Only 0 is replaced; -1 and 70000 come back unchanged, so the function does no range check.
TEST(ListenPortTest, PortZeroMeans8764) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 8764}, {9000, 9000}, {-1, -1}, {70000, 70000}};
  for (const auto& [port, expected] : cases) EXPECT_EQ(expected, routes::ListenPort(port)) << port;
}

}  // namespace
}  // namespace routes_test
