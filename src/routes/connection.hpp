// What the engine's two halves share of a connection: the admission (accepting, the caps,
// the idle and header lists) and the request pipeline. Internal to the engine.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <list>
#include <string>

#include "routes/engine.hpp"
#include "utils/net.hpp"

namespace routes {

using tcp = net::ip::tcp;
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A connection's stream and what the engine keeps of it.
struct Engine::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  net::ip::address peer;                     // IPv4-mapped addresses unmapped
  std::string peer_text;                     // for the log lines
  std::list<Connection*>::iterator open_at;  // its place in open_
  std::list<Connection*>::iterator idle_at;  // its place in idle_ while idle
  std::list<Connection*>::iterator header_at;  // its place in in_header_ while there
  bool idle = false;
  bool in_header = false;
  bool evicted = false;  // closed to make room: no longer counted against the cap
  bool answering = false;  // the current request's answer has begun to go out
};

}  // namespace routes
