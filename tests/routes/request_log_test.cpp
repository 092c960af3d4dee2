// The request log line: duration notation, client address, quoting and the line itself.
#include "routes/request_log.hpp"

#include <gtest/gtest.h>

namespace routes_test {
namespace {

using namespace std::chrono_literals;

// Runs the log's text helpers over fixed tables, first durations, then client addresses and quoted
// text, and last whole lines that FormatLogLine puts together from a LogEntry. The last test
// changes a single entry step by step, so its later expectations rest on the fields set before.
TEST(RequestLogTest, DurationNotation) {
  // The largest unit that fits is used and trailing zeros of the fraction are dropped: 48200 ns
  // gives 48.2µs. From one minute on the smaller units are written even when they are zero, so
  // 3600 s gives 1h0m0s.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {512ns, "512ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {48200ns, "48.2µs"},
      {309235ns, "309.235µs"},
      {1734000ns, "1.734ms"},
      {22895141ns, "22.895141ms"},
      {1000000ns, "1ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, expected] : cases) EXPECT_EQ(expected, routes::FormatDuration(d)) << d.count();
}

TEST(RequestLogTest, ClientAddress) {
  struct Case {
    std::string forwarded_for, real_ip, peer, expected;
  };
  // The first forwarded entry wins, but one bad entry, also the empty one after a trailing comma,
  // discards the whole header. The real-IP value is tried next and the peer last, so a good entry
  // followed by "junk" yields the peer.
  const std::vector<Case> cases = {
      {"", "", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3, 10.0.0.1", "", "127.0.0.1", "10.1.2.3"},
      {"10.1.2.3", "10.9.9.9", "127.0.0.1", "10.1.2.3"},
      {" 2001:db8::1 ,10.0.0.1", "", "127.0.0.1", "2001:db8::1"},
      {"not-an-address", "", "127.0.0.1", "127.0.0.1"},
      {"not-an-address", "10.9.9.9", "127.0.0.1", "10.9.9.9"},
      {"10.1.2.3, junk", "", "::1", "::1"},
      {"", "junk", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3,", "", "127.0.0.1", "127.0.0.1"},
      {"fe80::1%eth0", "", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, routes::ClientIp(c.forwarded_for, c.real_ip, c.peer))
        << c.forwarded_for << " / " << c.real_ip;
}

TEST(RequestLogTest, QuotedPath) {
  // Quotes, backslashes and control bytes are escaped, and so is a byte that is not valid UTF-8,
  // while readable UTF-8 text passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/admin", "\"/admin\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/x\ny\tz\r", "\"/x\\ny\\tz\\r\""},
      {std::string("/\x01\x7f", 3), "\"/\\x01\\x7f\""},
      {"/订单", "\"/订单\""},
      {"/\xff", "\"/\\xff\""},
      {"/?q=1 2", "\"/?q=1 2\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expected, routes::QuoteText(text)) << text;
}

TEST(RequestLogTest, LineWithAndWithoutColours) {
  routes::LogEntry e;
  // tm counts years from 1900 and months from 0, so month 4 prints as 05.
  e.local_time.tm_year = 2024 - 1900;
  e.local_time.tm_mon = 4;
  e.local_time.tm_mday = 7;
  e.local_time.tm_hour = 9;
  e.local_time.tm_min = 3;
  e.local_time.tm_sec = 5;
  e.status = 200;
  // Padding counts characters and not bytes: 48.2µs is six characters, though µ takes two bytes,
  // and gets seven spaces to fill a column of 13.
  e.latency = 48200ns;
  e.client = "10.1.2.3";
  e.method = "GET";
  e.path = "/admin?x=1";
  EXPECT_EQ(
      "[HTTP] 2024/05/07 - 09:03:05 | 200 |        48.2µs |        10.1.2.3 | GET      \"/admin?x=1\"\n",
      routes::FormatLogLine(e, false));
  EXPECT_EQ(
      "[HTTP] 2024/05/07 - 09:03:05 |\x1b[97;42m 200 \x1b[0m|        48.2µs |        10.1.2.3 |\x1b[97;44m "
      "GET     "
      "\x1b[0m \"/admin?x=1\"\n",
      routes::FormatLogLine(e, true));

  struct Colour {
    int status;
    std::string method, status_seq, method_seq;
  };
  // Status 100 shares the colours of 500, and the unknown method BREW gets a bare reset in place
  // of a colour.
  const std::vector<Colour> colours = {
      {201, "POST", "\x1b[97;42m", "\x1b[97;46m"},   {301, "PUT", "\x1b[90;47m", "\x1b[90;43m"},
      {404, "DELETE", "\x1b[90;43m", "\x1b[97;41m"}, {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},
      {100, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},   {200, "OPTIONS", "\x1b[97;42m", "\x1b[90;47m"},
      {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : colours) {
    e.status = c.status;
    e.method = c.method;
    std::string line = routes::FormatLogLine(e, true);
    EXPECT_NE(std::string::npos, line.find("|" + c.status_seq + " " + std::to_string(c.status) + " \x1b[0m|"))
        << c.status;
    EXPECT_NE(std::string::npos, line.find("|" + c.method_seq + " " + c.method)) << c.method;
  }

  e.status = 500;
  e.method = "GET";
  e.latency = 90s + 500ms;             // cut to whole seconds past a minute
  e.client = "2001:db8:aaaa:bbbb::1";  // longer than its column
  // Errors follow the line, each numbered from 01 and on a line of its own.
  e.errors = {"first", "second"};
  EXPECT_EQ(
      "[HTTP] 2024/05/07 - 09:03:05 | 500 |         1m30s | 2001:db8:aaaa:bbbb::1 | GET      \"/admin?x=1\"\n"
      "Error #01: first\nError #02: second\n",
      routes::FormatLogLine(e, false));
}

}  // namespace
}  // namespace routes_test
