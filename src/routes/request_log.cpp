// Formatting of the request log line.
#include "routes/request_log.hpp"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>

#include "utils/escape.hpp"
#include "utils/text.hpp"

namespace routes {
namespace {

// Writes v / 10^prec as its fraction digits (without trailing zeros) in front of `out`.
void PrependFraction(std::string& out, uint64_t& v, int prec) {
  // Takes digits from the right and starts to keep them at the first non-zero one, which drops
  // trailing zeros. `v` is left holding the whole part: 1500 with prec 3 puts ".5" in front and
  // leaves 1, while 2000 adds nothing and leaves 2.
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printed) out.insert(0, "." + frac);
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// The width counts characters, not bytes, so the two-byte "µ" of a latency does not shift the
// column. Longer text is not cut.
std::string PadLeft(std::string_view s, size_t width) {
  size_t w = utils::Utf8CharCount(s);
  return std::string(w < width ? width - w : 0, ' ') + std::string(s);
}

std::string PadRight(std::string_view s, size_t width) {
  size_t w = utils::Utf8CharCount(s);
  return std::string(s) + std::string(w < width ? width - w : 0, ' ');
}

bool IsIp(std::string_view s) {
  // make_address would accept an IPv6 address with a zone, such as "fe80::1%eth0", so a percent
  // sign is refused first.
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first entry when all entries of a comma list are addresses, else "".
std::string FirstOfValidList(std::string_view header) {
  if (header.empty()) return {};
  std::string_view first;
  size_t start = 0;
  for (bool is_first = true;; is_first = false) {
    size_t comma = header.find(',', start);
    std::string_view item = TrimSpaces(
        header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!IsIp(item)) return {};
    if (is_first) first = item;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(first);
}

// Terminal colours of the status class and of the method in a coloured log line.
std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Also reached by anything below 200, not only by 5xx.
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  struct Row {
    std::string_view method, colour;
  };
  static constexpr Row kColours[] = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"},
  };
  for (const Row& row : kColours) {
    if (row.method == method) return row.colour;
  }
  // Methods are compared with case, so "get" or an unknown method gets the plain reset sequence.
  return "\x1b[0m";
}

}  // namespace

// The text is built from right to left: the unit first, then the fraction, then the whole part,
// each put in front.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  // Negated as unsigned, because the magnitude of the smallest int64_t does not fit in an int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    // For 48200 ns prec is 3, so this leaves 48 in `u` and ".2µs" in `out`, and the next line
    // completes "48.2µs". With prec 0 nothing changes.
    PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // Nine digits turn nanoseconds into whole seconds in `u`. 90 s then gives "30s" with 1 minute
    // left, so "1m30s"; 3600 s gives "0s", "0m" and "1h", so "1h0m0s". Hours are not split into
    // days.
    PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    // Single characters go in as characters: inserting a one-character string here trips
    // GCC 12's false -Wrestrict at -O3.
    if (u > 0) {
      out.insert(0, 1, 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, 1, 'h');
        PrependInt(out, u);
      }
    }
  }
  // Comes last because everything before it is also inserted at the front.
  if (negative) out.insert(0, 1, '-');
  return out;
}

std::string ClientIp(std::string_view forwarded_for, std::string_view real_ip, std::string_view peer) {
  if (auto ip = FirstOfValidList(forwarded_for); !ip.empty()) return ip;
  if (auto ip = FirstOfValidList(real_ip); !ip.empty()) return ip;
  return std::string(peer);
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  // Quotes and backslashes are named as extra characters to escape, so a quote in the path cannot
  // end the quoted field early.
  utils::AppendEscaped(out, text, "\"\\");
  out += '"';
  return out;
}

std::string FormatLogLine(const LogEntry& e, bool colour) {
  // These stay empty without colour, so the appends below add nothing and both forms share one
  // layout.
  std::string_view status_colour, method_colour, reset;
  if (colour) {
    reset = "\x1b[0m";
    status_colour = StatusColour(e.status);
    method_colour = MethodColour(e.method);
  }
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &e.local_time);
  char status[16];
  std::snprintf(status, sizeof status, "%3d", e.status);

  std::string line = "[HTTP] ";
  line += stamp;
  line += " |";
  line += status_colour;
  line += ' ';
  line += status;
  line += ' ';
  line += reset;
  line += "| ";
  // Past a minute, fractions of a second are noise.
  auto latency = e.latency;
  // The cast cuts and does not round: 61.9 s prints as "1m1s". Exactly one minute is not changed.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  line += PadLeft(FormatDuration(latency), 13);
  line += " | ";
  line += PadLeft(e.client, 15);
  line += " |";
  line += method_colour;
  line += ' ';
  // Seven columns fit "OPTIONS", the longest method in the colour table.
  line += PadRight(e.method, 7);
  line += ' ';
  line += reset;
  line += ' ';
  line += QuoteText(e.path);
  line += '\n';
  for (size_t i = 0; i < e.errors.size(); ++i) {
    char head[32];
    // Errors are numbered from 1 with at least two digits: "Error #01: ".
    std::snprintf(head, sizeof head, "Error #%02zu: ", i + 1);
    line += head;
    line += e.errors[i];
    line += '\n';
  }
  return line;
}

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not rule colour out; the terminal test below then decides.
  if (term && std::string_view(term) == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace routes
