// Short names for the networking libraries used throughout the service, and what most
// interfaces name: a coroutine, an executor, the I/O context, and the TLS context by
// reference. A file that uses more includes the Boost header of what it uses (timers,
// sockets, TLS streams, Beast's HTTP), so that a file that needs none of the rest is
// not compiled with all of Asio, TLS and Beast.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>

namespace boost::asio::ssl {
class context;  // <boost/asio/ssl/context.hpp>
}  // namespace boost::asio::ssl
namespace boost::beast::http {}

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
