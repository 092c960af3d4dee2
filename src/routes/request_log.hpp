// The request log line the console prints after every routed request, and its pieces.
// Pure functions: the caller passes the clock reading and the colour choice.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace routes {

// Duration notation: "0s", "512ns", "48.2µs", "1.734ms", "2.5s", "1m30s", "1h0m0s";
// the fraction keeps no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// The client's address for the log: the first entry of X-Forwarded-For when every entry
// of it is an IP address, else X-Real-IP under the same rule, else the peer.
std::string ClientIp(std::string_view forwarded_for, std::string_view real_ip, std::string_view peer);

// `text` in double quotes, with \" \\ and escapes for control characters and bytes that
// are not UTF-8.
std::string QuoteText(std::string_view text);

struct LogEntry {
  std::tm local_time{};  // when the request ended
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client;
  std::string method;
  std::string path;  // with "?" and the raw query when there is one
  std::vector<std::string> errors;
};

// One log line (plus one "Error #NN: ..." line per recorded error); a latency above a
// minute is shown in whole seconds. `colour` adds the
// terminal colours of status and method.
std::string FormatLogLine(const LogEntry& entry, bool colour);

// Whether standard output is a terminal and TERM is not "dumb".
bool ColourWanted();

}  // namespace routes
