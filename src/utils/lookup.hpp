// A host's addresses looked up by a deadline: the system's resolver may not answer before
// its own timeouts, so the lookup runs beside a timer and is abandoned when the deadline
// comes first. Used by every outbound connection (the shop database, SMTP, the chat
// channels), each of which words its own errors.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/net.hpp"

namespace utils {

struct LookedUp {
  // The addresses, each with `port`, in the resolver's order; empty on failure.
  std::vector<net::ip::tcp::endpoint> endpoints;
  // The resolver's error, or net::error::timed_out when the deadline came first.
  boost::system::error_code error;
};

// An address literal (IPv4, or IPv6 without brackets) is taken as it is, without the
// resolver's thread.
net::awaitable<LookedUp> LookUp(std::string host, uint16_t port,
                                std::chrono::steady_clock::time_point deadline);

}  // namespace utils
