// Build, send, judge.
#include <boost/asio/ssl.hpp>

#include "channels/deliver.hpp"

namespace channels {

// Builds the request, sends it and turns the answer or the failure into an Outcome. A request that
// cannot be built ends the attempt as permanent before any network use.
net::awaitable<Outcome> Deliver(ssl::context& tls, Channel channel, Message message, WallClock now,
                                HttpsOptions options) {
  auto request = BuildRequest(channel, message, now());
  if (!request) co_return Outcome{Verdict::kPermanent, std::nullopt, "", request.error().text};
  options.proxy = channel.proxy;
  auto response = co_await SendHttps(tls, std::move(*request), std::move(options));
  if (!response) co_return ClassifyFailure(response.error());
  co_return Classify(channel.type, *response, now());
}

}  // namespace channels
