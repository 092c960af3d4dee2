// One attempt at one channel message, as the outbox and the console's test button make
// it: the request built and signed, sent through the channel's proxy if it has one, and
// the answer judged.
#pragma once

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>

#include "channels/channels.hpp"
#include "channels/https.hpp"
#include "channels/outcome.hpp"

namespace channels {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Signs with the time `now` gives before the request and judges a rate limit's wait from
// the time it gives after the answer. A channel whose settings make no request (a key
// missing, a bad URL) fails for good with the reason; no answer is tried again.
// `options.proxy` is taken from the channel.
net::awaitable<Outcome> Deliver(ssl::context& tls, Channel channel, Message message, WallClock now,
                                HttpsOptions options = {});

}  // namespace channels
