// Sending bytes that never change while the process runs (the embedded files) without
// copying them into the kernel: they are spliced by reference into a pipe and from there
// into the socket, as a file server does with a file's pages.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "utils/net.hpp"

namespace routes {

// Sends `head` (copied) and then `body` (by reference: it must stay unchanged until the
// process ends). The socket must be idle. Returns the error (beast's timeout when the
// socket has not taken everything by `deadline`), or nullopt when splicing is not
// available here before anything was sent (the caller then writes normally).
net::awaitable<std::optional<boost::system::error_code>> SpliceSend(
    net::ip::tcp::socket& socket, std::string_view head, std::string_view body,
    std::chrono::steady_clock::time_point deadline);

}  // namespace routes
