// The monitoring endpoints: GET /healthz and GET /metrics. Open without the token only to
// a client on this host itself (routes::IsLocalClient: a loopback peer whose request
// carries no forwarding header); others, also those a proxy on this host forwards, need
// the Token header like the console API. Also the console's own view of the mails that
// keep the service unhealthy.
#pragma once

#include "handlers/handlers.hpp"
#include "utils/error.hpp"

namespace handlers {

// 200 "ok" when the polling loop is on time and its passes succeed (or notifications
// are off), the database answers a ping and no mail or channel message is stuck
// (metrics::MailProblem, metrics::ChannelProblem);
// otherwise 503 with every reason, one a line. `local`: the caller is this host.
net::awaitable<Response> Healthz(const Request& request, const Parts& parts, bool local);

// The counters in the Prometheus text format.
net::awaitable<Response> Metrics(const Request& request, const Parts& parts, bool local);

// The console's alarm (token required): `data` is {"failed":F,"late":L,"oldestSeconds":S}
// with the counts of metrics::ReadBacklog that make the service unhealthy and the age of
// the oldest of those mails (null when there is none).
net::awaitable<Response> NotifyHealth(const Request& request, const Parts& parts);

}  // namespace handlers
