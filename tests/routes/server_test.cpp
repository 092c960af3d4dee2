// The console server through a real HTTP client: route table, 404s and redirects, HEAD,
// the static file server (types, ranges, entity tags, gzip, listings), the embedded
// libraries, request limits and the fault recovery.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/system/system_error.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "app/routes.hpp"
#include "routes/embedded.hpp"
#include "routes/static_files.hpp"
#include "support/http_client.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "test_server.hpp"
#include "utils/runtime.hpp"

namespace routes_test {
namespace {

using testing_support::Fetch;
using testing_support::Get;
using testing_support::Gunzip;
using testing_support::RawConnection;
using testing_support::Reply;

using testing_support::ReadFile;

// What the console's handlers are handed; it outlives every server of the test binary.
testing_support::HandlerParts& ConsolePartsOwner() {
  // A function-local static is built on first use and destroyed after main returns, by when the
  // suite's server and the servers local to tests are gone.
  static testing_support::HandlerParts parts;
  return parts;
}
const handlers::Parts& ConsoleParts() { return *ConsolePartsOwner(); }

void Console(routes::Engine& engine) {
  engine.UseRecovery();
  auto registered = routes::RegisterRoutes(engine, routes::Assets(), routes::StaticFiles(),
                                           app::ConsoleRoutes(ConsoleParts()));
  // A failed ASSERT returns from this function only; its caller goes on, without the two fault
  // routes below.
  ASSERT_TRUE(registered) << registered.error().text;
  // The unreachable co_return is what makes the lambda a coroutine: the throw then happens while
  // the answer is awaited. Without it the lambda would be a plain function that throws as it is
  // called.
  engine.Handle("GET", "/boom", [](routes::Context&) -> net::awaitable<routes::Answer> {
    throw std::runtime_error("boom-text");
    co_return routes::TextAnswer(http::status::ok, "text/plain", "");
  });
  engine.Handle("GET", "/broken", [](routes::Context&) -> net::awaitable<routes::Answer> {
    // An error code that says the peer is gone: the recovery is expected to log it and send
    // nothing, in contrast to /boom, which is answered 500.
    throw boost::system::system_error(boost::asio::error::broken_pipe, "write");
    co_return routes::TextAnswer(http::status::ok, "text/plain", "");
  });
}

class ServerTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so a test must leave it usable. Tests that need other
  // limits or no recovery start a server of their own, since both are chosen in the set-up
  // function.
  static void SetUpTestSuite() { server_ = new TestServer(Console); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  int port() const { return server_->port(); }
  static TestServer* server_;
};
TestServer* ServerTest::server_ = nullptr;

std::string NpmFile(const std::string& path) {
  return ReadFile(std::string(ON_BUILD_DIR) + "/npm/node_modules/" + path);
}

TEST_F(ServerTest, RouteTableNotFoundAndRedirects) {
  struct Case {
    std::string method, target;
    int status;
    std::string content_type;
    // nullopt leaves the body unchecked; an empty string demands an empty body. For content_type
    // and location an empty string means that the header must be missing or empty.
    std::optional<std::string> body;
    std::string location;
  };
  const std::string kNotFound = "404 page not found";
  // The rules behind the rows: a path with an extra trailing slash is redirected only if the bare
  // path exists for the same method, so POST /api/v1/login/ is moved while GET is a 404. GET moves
  // with 301, other methods with 307, which keeps method and body. A query survives the move. HEAD
  // is taken by the file folders but not by the page routes. A missing file answers 404 with an
  // empty body and no type, unlike the router's own 404.
  const std::vector<Case> cases = {
      {"GET", "/admin", 200, "text/html; charset=utf-8", {}, ""},
      {"GET", "/login", 200, "text/html; charset=utf-8", {}, ""},
      {"GET", "/", 404, "text/plain", kNotFound, ""},
      {"GET", "/nothing", 404, "text/plain", kNotFound, ""},
      {"GET", "/Admin", 404, "text/plain", kNotFound, ""},
      {"HEAD", "/admin", 404, "text/plain", "", ""},
      {"POST", "/admin", 404, "text/plain", kNotFound, ""},
      {"GET", "/api/v1/login", 404, "text/plain", kNotFound, ""},
      {"PUT", "/api/v1/login", 404, "text/plain", kNotFound, ""},
      {"POST", "/api/v1/config/getConfig", 404, "text/plain", kNotFound, ""},
      {"GET", "/api/v1/config/saveDatabase", 404, "text/plain", kNotFound, ""},
      {"GET", "/api/v1/config/getConfig", 200, "application/json; charset=utf-8", {}, ""},
      {"GET", "/api/v1/config/getSupplierAccount", 200, "application/json; charset=utf-8", {}, ""},
      {"GET", "/admin/", 301, "text/html; charset=utf-8", {}, "/admin"},
      {"GET", "/login/?next=1", 301, "text/html; charset=utf-8", {}, "/login?next=1"},
      {"POST", "/api/v1/login/", 307, "", {}, "/api/v1/login"},
      {"POST", "/api/v1/config/saveNotify/", 307, "", {}, "/api/v1/config/saveNotify"},
      {"GET", "/api/v1/login/", 404, "text/plain", kNotFound, ""},
      {"GET", "/css", 301, "text/html; charset=utf-8", {}, "/css/"},
      {"HEAD", "/js", 307, "", {}, "/js/"},
      {"GET", "/css/nothing.css", 404, "", "", ""},
      {"HEAD", "/js/nothing.js", 404, "", "", ""},
      {"GET", "/css/../admin", 404, "", "", ""},
      {"POST", "/css/index.css", 404, "text/plain", kNotFound, ""},
      {"GET", "/css/theme-chalk", 301, "text/html; charset=utf-8", {}, "/css/theme-chalk/"},
      {"GET", "/css/index.css/", 301, "text/html; charset=utf-8", {}, "/css/index.css"},
      {"GET", "/admin%zz", 400, "text/plain; charset=utf-8", {}, ""},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(port(), {c.method, c.target, {}, ""});
    std::string label = c.method + " " + c.target;
    ASSERT_TRUE(r.answered) << label;
    EXPECT_EQ(c.status, r.status) << label;
    EXPECT_EQ(c.content_type, r.Header("content-type")) << label;
    if (c.body) {
      EXPECT_EQ(*c.body, r.body) << label;
    }
    EXPECT_EQ(c.location, r.Header("location")) << label;
  }
}

TEST_F(ServerTest, StaticFilesHaveTheirTypesAndBytes) {
  struct Case {
    // source holds the expected bytes, which may have another name in the package: vue-vexa.js is
    // vue.min.js. The %40 row must reach the same file as the @ row, so the target has to be
    // decoded before the lookup.
    std::string target, content_type, source;
  };
  const std::vector<Case> cases = {
      {"/js/vue-vexa.js", "text/javascript; charset=utf-8", NpmFile("vue/dist/vue.min.js")},
      {"/js/axios.min.js", "text/javascript; charset=utf-8", NpmFile("axios/dist/axios.min.js")},
      {"/js/element-ui@2.15.14/index.js", "text/javascript; charset=utf-8",
       NpmFile("element-ui/lib/index.js")},
      {"/js/element-ui%402.15.14/index.js", "text/javascript; charset=utf-8",
       NpmFile("element-ui/lib/index.js")},
      {"/css/theme-chalk/indexVexa.css", "text/css; charset=utf-8",
       NpmFile("element-ui/lib/theme-chalk/index.css")},
      {"/css/theme-chalk/fonts/element-icons.ttf", "font/ttf",
       NpmFile("element-ui/lib/theme-chalk/fonts/element-icons.ttf")},
      {"/css/theme-chalk/fonts/element-icons.woff", "font/woff",
       NpmFile("element-ui/lib/theme-chalk/fonts/element-icons.woff")},
      {"/css/index.css", "text/css; charset=utf-8",
       ReadFile(std::string(ON_SOURCE_DIR) + "/web/static/css/index.css")},
  };
  for (const auto& c : cases) {
    // An empty source would also match an empty answer, so it stops the test before the
    // comparison.
    ASSERT_FALSE(c.source.empty()) << c.target;
    Reply r = Get(port(), c.target);
    ASSERT_TRUE(r.answered) << c.target;
    EXPECT_EQ(200, r.status) << c.target;
    EXPECT_EQ(c.content_type, r.Header("content-type")) << c.target;
    EXPECT_EQ("bytes", r.Header("accept-ranges")) << c.target;
    EXPECT_TRUE(r.body == c.source) << c.target << ": served bytes differ from the package's file";
  }
}

TEST_F(ServerTest, NpmPackagesAreThePinnedVersions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vue", "2.7.16"}, {"axios", "1.7.2"}, {"element-ui", "2.15.14"}};
  // The match is textual and depends on one space after the colon. A new pin has to be entered
  // here, and for element-ui also in the targets that carry its version.
  for (const auto& [name, version] : cases)
    EXPECT_NE(std::string::npos, NpmFile(name + "/package.json").find("\"version\": \"" + version + "\""))
        << name;
}

TEST_F(ServerTest, HeadSendsHeadersOnlyAndKeepsTheConnectionUsable) {
  std::string file = NpmFile("axios/dist/axios.min.js");
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send("HEAD /js/axios.min.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Content-Length announces a body that does not follow a HEAD; without the flag the read would
  // wait for those bytes until it timed out.
  Reply head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head.answered);
  EXPECT_EQ(200, head.status);
  EXPECT_EQ(std::to_string(file.size()), head.Header("content-length"));
  EXPECT_EQ("text/javascript; charset=utf-8", head.Header("content-type"));
  // No stray body bytes: the next answer on the connection is read cleanly.
  ASSERT_TRUE(conn.Send("GET /js/axios.min.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply get = conn.Read();
  ASSERT_TRUE(get.answered);
  EXPECT_EQ(200, get.status);
  EXPECT_TRUE(get.body == file);
  EXPECT_EQ(head.Header("etag"), get.Header("etag"));
}

TEST_F(ServerTest, ByteRanges) {
  std::string file = NpmFile("axios/dist/axios.min.js");
  std::string size = std::to_string(file.size());
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, file.substr(0, 10)},
      {"bytes=10-", 206, "bytes 10-" + std::to_string(file.size() - 1) + "/" + size, file.substr(10)},
      {"bytes=-5", 206,
       "bytes " + std::to_string(file.size() - 5) + "-" + std::to_string(file.size() - 1) + "/" + size,
       file.substr(file.size() - 5)},
      {"bytes=5-999999999", 206, "bytes 5-" + std::to_string(file.size() - 1) + "/" + size, file.substr(5)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      {"bytes=0-1,5-6", 200, "", file},
      {"bytes=9-3", 200, "", file},
      {"lines=1-2", 200, "", file},
  };
  for (const auto& c : cases) {
    // A range never comes gzipped, even when the client accepts it.
    Reply r = Get(port(), "/js/axios.min.js", {{"Range", c.range}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r.answered) << c.range;
    EXPECT_EQ(c.status, r.status) << c.range;
    EXPECT_EQ(c.content_range, r.Header("content-range")) << c.range;
    // Holds for the rows answered 200 as well: a Range header that is ignored still keeps the
    // answer unzipped.
    EXPECT_EQ("", r.Header("content-encoding")) << c.range;
    EXPECT_TRUE(r.body == c.body) << c.range;
  }
  // A stale If-Range asks for the whole file.
  Reply stale = Get(port(), "/js/axios.min.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(200, stale.status);
  // The tag is fetched without Accept-Encoding because the zipped copy has a tag of its own, which
  // would not match the plain bytes a range is cut from.
  std::string etag = Get(port(), "/js/axios.min.js").Header("etag");
  Reply fresh = Get(port(), "/js/axios.min.js", {{"Range", "bytes=0-9"}, {"If-Range", etag}});
  EXPECT_EQ(206, fresh.status);
}

TEST_F(ServerTest, EntityTagsAnswerNotModified) {
  Reply first = Get(port(), "/css/theme-chalk/indexVexa.css");
  std::string etag = first.Header("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ('"', etag.front());  // strong
  Reply zipped = Get(port(), "/css/theme-chalk/indexVexa.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_NE(etag, zipped.Header("etag"));  // another representation, another tag
  struct Case {
    std::string if_none_match;
    std::map<std::string, std::string> extra;
    int status;
  };
  // If-None-Match compares weakly, so W/ before the tag makes no difference; one match in a list
  // is enough, and * matches whatever is there. The tag is compared with the representation this
  // request would get: the plain tag sent along with Accept-Encoding: gzip gives 200, the zipped
  // one 304.
  const std::vector<Case> cases = {
      {etag, {}, 304},
      {"W/" + etag, {}, 304},
      {"\"other\", " + etag, {}, 304},
      {"*", {}, 304},
      {"\"other\"", {}, 200},
      {etag, {{"Accept-Encoding", "gzip"}}, 200},
      {zipped.Header("etag"), {{"Accept-Encoding", "gzip"}}, 304},
  };
  for (const auto& c : cases) {
    auto headers = c.extra;
    headers["If-None-Match"] = c.if_none_match;
    Reply r = Get(port(), "/css/theme-chalk/indexVexa.css", headers);
    EXPECT_EQ(c.status, r.status) << c.if_none_match;
    if (c.status == 304) {
      EXPECT_EQ("", r.body) << c.if_none_match;
      EXPECT_FALSE(r.Header("etag").empty()) << c.if_none_match;
    }
  }
}

TEST_F(ServerTest, GzipCopyWhenAccepted) {
  struct Case {
    std::string target, source;
  };
  const std::vector<Case> cases = {
      {"/js/element-ui@2.15.14/index.js", NpmFile("element-ui/lib/index.js")},
      {"/js/vue-vexa.js", NpmFile("vue/dist/vue.min.js")},
      {"/css/theme-chalk/indexVexa.css", NpmFile("element-ui/lib/theme-chalk/index.css")},
      {"/css/index.css", ReadFile(std::string(ON_SOURCE_DIR) + "/web/static/css/index.css")},
  };
  for (const auto& c : cases) {
    Reply r = Get(port(), c.target, {{"Accept-Encoding", "deflate, gzip;q=0.8"}});
    ASSERT_TRUE(r.answered) << c.target;
    EXPECT_EQ(200, r.status) << c.target;
    EXPECT_EQ("gzip", r.Header("content-encoding")) << c.target;
    EXPECT_EQ("Accept-Encoding", r.Header("vary")) << c.target;
    EXPECT_LT(r.body.size(), c.source.size()) << c.target;
    auto plain = Gunzip(r.body);
    ASSERT_TRUE(plain) << c.target;
    EXPECT_TRUE(*plain == c.source) << c.target;

    Reply refused = Get(port(), c.target, {{"Accept-Encoding", "gzip;q=0"}});
    EXPECT_EQ("", refused.Header("content-encoding")) << c.target;
    // Vary is due on the plain answer too: a shared cache that stored it without Vary could hand
    // one copy to a client that asked for the other.
    EXPECT_EQ("Accept-Encoding", refused.Header("vary")) << c.target;
    EXPECT_TRUE(refused.body == c.source) << c.target;
  }
}

TEST(AcceptEncodingTest, GzipAcceptance) {
  // An entry that names gzip outranks the wildcard, so "gzip;q=0, *" refuses although * alone
  // accepts. A weight of zero refuses however many decimals it has, names ignore case, and x-gzip
  // counts as gzip. An empty header does not accept gzip.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},         {"gzip", true},           {"GZIP", true},         {"deflate, gzip", true},
      {"gzip;q=0", false}, {"gzip; q=0.000", false}, {"gzip;q=0.5", true},   {"br", false},
      {"*", true},         {"*;q=0", false},         {"gzip;q=0, *", false}, {"x-gzip", true},
      {"identity", false}, {"gzip;q=1.0", true},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(expected, routes::AcceptsGzip(header)) << header;
}

TEST_F(ServerTest, FolderListings) {
  struct Case {
    std::string target;
    std::vector<std::string> entries;
  };
  // The links are relative, which is why a folder without its trailing slash has to be redirected:
  // from /css a browser would resolve index.css to /index.css. Folders carry a slash of their own
  // in both link and text.
  const std::vector<Case> cases = {
      {"/css/", {"<a href=\"index.css\">index.css</a>", "<a href=\"theme-chalk/\">theme-chalk/</a>"}},
      {"/css/theme-chalk/", {"<a href=\"fonts/\">fonts/</a>", "<a href=\"indexVexa.css\">indexVexa.css</a>"}},
      {"/js/",
       {"<a href=\"axios.min.js\">axios.min.js</a>",
        "<a href=\"element-ui@2.15.14/\">element-ui@2.15.14/</a>",
        "<a href=\"vue-vexa.js\">vue-vexa.js</a>"}},
  };
  for (const auto& c : cases) {
    Reply r = Get(port(), c.target);
    EXPECT_EQ(200, r.status) << c.target;
    EXPECT_EQ("text/html; charset=utf-8", r.Header("content-type")) << c.target;
    // Each entry must be found no earlier than the one before it. A missing entry leaves npos, the
    // largest size_t, in last, so the entry after it is reported as out of order too.
    size_t last = 0;
    for (const auto& e : c.entries) {
      size_t at = r.body.find(e);
      EXPECT_NE(std::string::npos, at) << c.target << " lacks " << e;
      EXPECT_GE(at, last) << c.target << ": entries out of name order";
      last = at;
    }
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  RawConnection conn(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n"));
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered) << i;
    EXPECT_EQ(200, r.status) << i;
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /login HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(404, conn.Read().status);
  EXPECT_EQ(200, conn.Read().status);
}

TEST_F(ServerTest, HandlerFaultIsAnswered500AndReported) {
  ::testing::internal::CaptureStderr();
  RawConnection conn(port());
  // X-Secret carries a value that the report must not repeat; the search for hunter2 below checks
  // it.
  ASSERT_TRUE(conn.Send("GET /boom HTTP/1.1\r\nHost: x\r\nX-Secret: hunter2-value\r\n\r\n"));
  Reply r = conn.Read();
  // The connection goes on serving after the fault.
  ASSERT_TRUE(conn.Send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply after = conn.Read();
  // Capturing works on the process's stderr, so it also takes what the server's thread writes. It
  // ends only after the second answer has been read, by when the faulty request has been dealt
  // with.
  std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(500, r.status);
  EXPECT_EQ("", r.body);
  EXPECT_EQ(200, after.status);
  EXPECT_NE(std::string::npos, report.find("\x1b[31m")) << report;
  EXPECT_NE(std::string::npos, report.find("panic recovered")) << report;
  EXPECT_NE(std::string::npos, report.find("std::runtime_error: boom-text")) << report;
  EXPECT_NE(std::string::npos, report.find(" 0# ")) << "no stack trace: " << report;
  EXPECT_EQ(std::string::npos, report.find("hunter2")) << report;
}

// A fault is reported once, on the recovery's line, and answered 500: by the recovery
// step when the engine has one, else by the connection, which then ends.
TEST(ServerFaultTest, EveryFaultIsReportedOnceAndAnswered500) {
  struct Case {
    const char* name;
    bool recovery;
  };
  for (const Case& c : {Case{"with the recovery", true}, Case{"without it", false}}) {
    SCOPED_TRACE(c.name);
    TestServer server([&](routes::Engine& engine) {
      if (c.recovery) engine.UseRecovery();
      engine.Handle("GET", "/boom", [](routes::Context&) -> net::awaitable<routes::Answer> {
        throw std::runtime_error("boom-text");
        co_return routes::TextAnswer(http::status::ok, "text/plain", "");
      });
    });
    ::testing::internal::CaptureStderr();
    RawConnection conn(server.port());
    // The result is kept and asserted only after the capture has ended: a failed ASSERT here would
    // leave the test with stderr still redirected.
    const bool sent = conn.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    // The recovery symbolises its stack trace first: seconds under a sanitizer on a busy machine.
    Reply r = conn.Read(false, 30000);
    std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(500, r.status);
    size_t reports = 0;
    // Counting the tag finds a fault reported twice, by the recovery and again by the connection,
    // as well as one not reported at all.
    for (size_t at = report.find("[Recovery]"); at != std::string::npos;
         at = report.find("[Recovery]", at + 1)) {
      ++reports;
    }
    EXPECT_EQ(1u, reports) << report;
    EXPECT_NE(std::string::npos, report.find("panic recovered")) << report;
    EXPECT_NE(std::string::npos, report.find("std::runtime_error: boom-text")) << report;
  }
}

TEST_F(ServerTest, BrokenConnectionFaultGetsNoAnswer) {
  ::testing::internal::CaptureStderr();
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply r = conn.Read(false, 3000);
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.answered);
  EXPECT_NE(std::string::npos, report.find("connection broken")) << report;
  EXPECT_EQ(std::string::npos, report.find(" 0# ")) << report;
  // The server goes on serving.
  EXPECT_EQ(200, Get(port(), "/login").status);
}

TEST_F(ServerTest, ClientsLeavingDuringLargeAnswersDoNotHurtTheServer) {
  // Large bodies go out by splice, which cannot suppress SIGPIPE per call: a peer that
  // resets mid-answer must cost its connection only (a SIGPIPE would end this process).
  for (int i = 0; i < 40; ++i) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send("GET /js/element-ui@2.15.14/index.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (i % 2 == 0) {
      conn.ResetNow();
    } else {
      conn.CloseNow();  // gone before the answer starts: the server's sends meet EPIPE
    }
  }
  // The signal would end the whole test binary, so arriving here is half the check; a complete
  // file shows that the server still serves such answers after 40 broken ones.
  Reply r = Get(port(), "/js/element-ui@2.15.14/index.js");
  ASSERT_TRUE(r.answered);
  EXPECT_TRUE(r.body == NpmFile("element-ui/lib/index.js"));
}

TEST_F(ServerTest, OversizedRequestsAreRefused) {
  {  // Declared too large: refused before a byte of the body is sent.
    RawConnection conn(port());
    // 1048577 is one byte more than 1 MiB. The refusal has to come from the header alone, as the
    // test sends no body and waits for the answer.
    ASSERT_TRUE(conn.Send("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(413, r.status);
    // The connection cannot be reused: a client that sent its body regardless would have it read
    // as the next request.
    EXPECT_TRUE(conn.ClosedWithin(3000));
  }
  {  // Chunked past the limit.
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(64 * 1024, 'a');
    char size_line[32];
    // %zx writes the size in hex, as chunked framing requires: 65536 becomes 10000.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    // 17 chunks of 65536 bytes make 1114112, past 1 MiB, where 16 would make exactly 1048576. A
    // failed send only ends the loop, because the server may refuse and close before the rest is
    // sent; the answer is still read.
    for (int i = 0; i < 17; ++i)
      if (!conn.Send(size_line + chunk + "\r\n")) break;
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(413, r.status);
  }
  {  // Header past its limit.
    RawConnection conn(port());
    ASSERT_TRUE(
        conn.Send("GET /login HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n"));
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(431, r.status);
  }
  {  // Garbage.
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send("NOT HTTP AT ALL\r\n\r\n"));
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(400, r.status);
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswer) {
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send(
      "POST /api/v1/login/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The body goes out without waiting for the interim answer, as HTTP allows. The trailing slash
  // in the target leads to the redirect, so the final status is 307, not a login's answer.
  ASSERT_TRUE(conn.Send("{}"));
  Reply r = conn.Read();
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(307, r.status);
}

TEST_F(ServerTest, ManyIdleAndSlowConnectionsDoNotBlockARequest) {
  // Both ends of every connection live in this process.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Two descriptors per connection, with 64 kept back for everything else the process has open: a
  // limit of 1024 gives (1024 - 64) / 2 = 480 connections, and a high one is cut to 1000.
  int count = static_cast<int>(std::min<rlim_t>(1000, (lim.rlim_cur - 64) / 2));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 0) idle.back()->Send("GET /login HTTP/1.1\r\nHo");  // a header that never ends
  }
  auto started = std::chrono::steady_clock::now();
  Reply r = Get(port(), "/login");
  EXPECT_EQ(200, r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(ServerTest, FramingRulesAreEnforced) {
  struct Case {
    std::string name, request;
    int status;
    // True when the framing leaves the end of the body unknown or unsupported: bytes after it
    // could then be taken for a new request, so the server must hang up after its answer.
    bool closes;
  };
  const std::string post = "POST /api/v1/login HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  // A chunk size is hex digits only: zz and -1 are refused, and 18 digits exceed the 16 that fit
  // 64 bits, so the size must not wrap. Two Transfer-Encoding lines count as one list: chunked
  // twice gives 400, gzip followed by chunked 501, the same verdicts as TransferEncodingStatus
  // gives.
  const std::vector<Case> cases = {
      {"chunk size zz", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400, true},
      {"chunk size -1", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n0\r\n\r\n", 400, true},
      {"chunk size of 18 hex digits",
       post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nab\r\n0\r\n\r\n", 400, true},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n{}", 400, true},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\n{}", 400, true},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"chunked on HTTP/1.0",
       "POST /api/v1/login HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true},
      {"a coding before chunked",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501, true},
      {"empty lines before the request line", "\r\n\r\n" + get, 200, false},
      {"bare line feeds before the request line", "\n\n" + get, 200, false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered) << c.name;
    EXPECT_EQ(c.status, r.status) << c.name;
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(3000)) << c.name;
    } else {
      // The connection goes on, also after a body followed by an empty line.
      ASSERT_TRUE(conn.Send(post + "Content-Length: 2\r\n\r\n{}\r\n" + get)) << c.name;
      // The first status belongs to the POST and the second to the GET behind the extra empty
      // line, which the server has to skip instead of reading it as a malformed request.
      EXPECT_EQ(200, conn.Read().status) << c.name;
      EXPECT_EQ(200, conn.Read().status) << c.name;
    }
  }
}

TEST_F(ServerTest, TheTokenIsCheckedWithoutWaitingForTheBlockingPool) {
  // The file worker held, as a slow store of config.yaml would hold it: reading the
  // configuration never waits, so the guard answers a wrong token all the same.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counts down once the job runs on the worker, so the request below cannot slip in before the
  // worker is taken.
  std::latch held(1);
  net::io_context side;
  auto hold = [&held, released] {
    held.count_down();
    released.wait();
    return 0;
  };
  // Nothing runs until side_thread calls run on this context. A context of its own keeps the job's
  // coroutine off the thread that serves the request.
  net::co_spawn(side, ConsolePartsOwner().worker().Run(std::move(hold)), net::detached);
  std::thread side_thread([&side] { side.run(); });
  held.wait();
  Reply r = Get(port(), "/api/v1/config/getConfig", {{"Token", std::string(32, 'a')}});
  // Release and join come before the asserts: a failed ASSERT returns at once, and destroying a
  // joinable std::thread ends the process.
  release.set_value();
  side_thread.join();
  ASSERT_TRUE(r.answered) << "the token check waited for the file worker";
  EXPECT_EQ(R"({"code":401,"message":"未登录","data":null})", r.body);
}

TEST_F(ServerTest, StrangersBodiesAreNeverRead) {
  // A wrong token is answered from the header alone: not a byte of the body is sent.
  for (const char* path : {"/api/v1/config/saveNotify", "/api/v1/config/saveDatabase"}) {
    RawConnection conn(port());
    // The declared length is one byte under 1 MiB, so the refusal cannot come from the size limit;
    // with no body sent, an answer proves that the token was judged first.
    ASSERT_TRUE(conn.Send(std::string("POST ") + path +
                          " HTTP/1.1\r\nHost: x\r\nToken: 0123456789abcdef0123456789abcdef\r\n"
                          "Content-Type: application/json\r\nContent-Length: 1048575\r\n\r\n"));
    Reply r = conn.Read();
    ASSERT_TRUE(r.answered) << path;
    // A refused token is an ordinary 200 for HTTP; the 401 stands only in the JSON code.
    EXPECT_EQ(200, r.status) << path;
    EXPECT_EQ("application/json; charset=utf-8", r.Header("content-type")) << path;
    EXPECT_EQ(R"({"code":401,"message":"未登录","data":null})", r.body) << path;
    EXPECT_TRUE(conn.ClosedWithin(3000)) << path;
  }
  // The login, which needs no token, takes a few KiB at most.
  const std::string big = R"({"password":")" + std::string(10 * 1024, 'p') + R"("})";
  Reply login = Fetch(port(), {"POST", "/api/v1/login", {{"Content-Type", "application/json"}}, big});
  ASSERT_TRUE(login.answered);
  EXPECT_EQ(413, login.status);
}

TEST(ServerBudgetTest, BodiesPastTheSharedBudgetAreRefusedUntilOneEnds) {
  TestServer server([](routes::Engine& engine) {
    // 1500 lets one body of 1000 in but not a second: 500 are left, too few for the refused 1000
    // and enough for the 400.
    engine.limits().body_budget_bytes = 1500;
    engine.Handle("POST", "/size", [](routes::Context& ctx) -> net::awaitable<routes::Answer> {
      co_return routes::TextAnswer(http::status::ok, "text/plain", std::to_string(ctx.request.body().size()));
    });
  });
  auto post = [&](size_t n) { return Fetch(server.port(), {"POST", "/size", {}, std::string(n, 'b')}); };
  // first announces its body and withholds it, so its 1000 bytes stay reserved while the other
  // requests come.
  RawConnection first(server.port());
  ASSERT_TRUE(first.Send(
      "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
  // The interim answer comes once the body's share is taken.
  ASSERT_TRUE(first.ReadContinue());
  Reply refused = post(1000);
  ASSERT_TRUE(refused.answered);
  EXPECT_EQ(503, refused.status);
  EXPECT_EQ("1", refused.Header("retry-after"));
  EXPECT_EQ("400", post(400).body);  // what is left still serves

  ASSERT_TRUE(first.Send(std::string(1000, 'a')));
  Reply done = first.Read();
  EXPECT_EQ(200, done.status);
  EXPECT_EQ("1000", done.body);
  // The share may come back a moment after the answer has been read, so the request is repeated
  // until it passes.
  EXPECT_TRUE(testing_support::WaitFor([&] { return post(1000).body == "1000"; }, std::chrono::seconds(3)))
      << "the finished body's share was not given back";
}

TEST(ServerCapTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  TestServer server([](routes::Engine& engine) {
    engine.limits().connections = 3;
    Console(engine);
  });
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->Send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_EQ(200, held.back()->Read().status) << i;  // served, now idle in this order
  }
  Reply newcomer = Get(server.port(), "/login");
  EXPECT_EQ(200, newcomer.status);
  EXPECT_TRUE(held[0]->ClosedWithin(3000)) << "the longest-idle connection stays open";
  ASSERT_TRUE(held[2]->Send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(200, held[2]->Read().status);
}

TEST(ServerCapTest, OnePeerHoldsItsShareAndItsOldestHeaderMakesRoom) {
  TestServer server([](routes::Engine& engine) {
    engine.limits().per_peer = 3;
    Console(engine);
  });
  auto from = [&](const std::string& source) {
    return std::make_unique<RawConnection>("127.0.0.1", server.port(), source, 5000);
  };
  // Three headers that never end from one address, the most it may hold.
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 3; ++i) {
    trickling.push_back(from("127.0.0.2"));
    ASSERT_TRUE(trickling.back()->Send("GET /login HTTP/1.1\r\nHo")) << i;
    // Each is in its header before the next comes (a connection without bytes idles).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A fourth from there takes the place of its own oldest.
  auto fourth = from("127.0.0.2");
  EXPECT_TRUE(trickling[0]->ClosedWithin(3000)) << "the peer holds more than its share";
  ASSERT_TRUE(fourth->Send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(200, fourth->Read().status);
  EXPECT_FALSE(trickling[1]->ClosedWithin(200));
  // Another address is not held back by them.
  Reply other = Fetch(server.port(), {"GET", "/login", {}, ""}, 5000, "127.0.0.3");
  // The first address still holds its three places here, and they must not count against this one.
  EXPECT_EQ(200, other.status);
}

TEST(ServerCapTest, WhenFullTheLongestHeaderMakesRoom) {
  TestServer server([](routes::Engine& engine) {
    engine.limits().connections = 3;
    Console(engine);
  });
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 3; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(trickling.back()->Send("GET /login HTTP/1.1\r\nHo")) << i;
    // Each is in its header before the next comes, so their order is known.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Nobody idles: a newcomer waited for a header's bound (10 s) before.
  Reply newcomer = Get(server.port(), "/login");
  EXPECT_EQ(200, newcomer.status);
  EXPECT_TRUE(trickling[0]->ClosedWithin(3000)) << "the longest header stays open";
  // The header begun last must be spared: the one that has taken longest goes, not the latest
  // arrival.
  EXPECT_FALSE(trickling[2]->ClosedWithin(200));
}

TEST(ServerTimeoutTest, SlowAndIdleConnectionsAreClosed) {
  TestServer server([](routes::Engine& engine) {
    // Both bounds are cut to 1 s so that the closings fall well within the 4 s waits below.
    engine.limits().header = std::chrono::seconds(1);
    engine.limits().idle = std::chrono::seconds(1);
    Console(engine);
  });
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.Send("GET /login HTTP/1.1\r\nHost"));
  // Sends nothing, so the idle bound applies to it, while slow has begun a header and falls under
  // the header bound.
  RawConnection idle(server.port());
  EXPECT_TRUE(slow.ClosedWithin(4000));
  // Its time has been running during the wait for slow, so the two bounds overlap and do not add
  // up.
  EXPECT_TRUE(idle.ClosedWithin(4000));
}

}  // namespace
}  // namespace routes_test
