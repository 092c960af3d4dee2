// The console's HTTP engine: a route table matched on exact method and path, static
// folders under a prefix, the page renderer, the request logger and the fault recovery,
// and the server that runs it (one coroutine per connection on the I/O context). Each step of
// a connection is bounded by its stream's own deadline. The connection count, the idle
// list and the body budget are shared without locks: the context runs on one thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "routes/embedded.hpp"
#include "routes/page_template.hpp"
#include "routes/request_rules.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace metrics {
class Metrics;
}

namespace routes {

using Request = http::request<http::string_body>;
using TextResponse = http::response<http::string_body>;
// Answers whose body is held elsewhere for the life of the process (embedded files).
using ViewResponse = http::response<http::span_body<const char>>;
// An answer prepared ahead: its head (status line and fields, without Date and the
// blank line) and body live as long as the process; the static files' fast path.
struct PreparedAnswer {
  int status = 200;
  std::string_view head;
  std::string_view body;
};
using Answer = std::variant<TextResponse, ViewResponse, PreparedAnswer>;

class Engine;

// What a handler sees of its request.
struct Context {
  const Request& request;
  const Engine& engine;
  std::string path;                 // percent-decoded, without the query
  std::string param;                // for static mounts: the rest of the path, from its "/"
  std::vector<std::string> errors;  // recorded for the log line ("Error #01: ...")
  net::ip::address peer_address;    // the connection's own (IPv4-mapped ones unmapped)
  net::ip::address client_address;  // whom the request counts against: ClientAddress()
  bool authorised = false;          // the route's guard found the request's token good
};

using Handler = std::function<net::awaitable<Answer>(Context&)>;
// Sees the request's header only; an answer given here is sent in place of the route's,
// and the body is never read.
using Guard = std::function<net::awaitable<std::optional<Answer>>(Context&)>;

struct RouteOptions {
  size_t body_bytes = 0;  // 0: Limits::body_bytes
  Guard guard;
};

// Bounds that keep peers from holding the server's memory or descriptors.
struct Limits {
  size_t header_bytes = 16 * 1024;
  size_t body_bytes = 1024 * 1024;
  // All request bodies being read or held at one time; a request that would pass it is
  // answered 503 before its body is read.
  size_t body_budget_bytes = 64 * 1024 * 1024;
  // Connections held at once; 0: ConnectionCap() of the open-file limit. At the cap the
  // longest-idle connection is closed for a new one, else the one that has been sending
  // its header longest; accepting waits when there is neither.
  size_t connections = 0;
  // Connections held at once for one TCP peer address (0: no limit). The header is not
  // read yet when a connection comes, so a reverse proxy on this host is one peer. A
  // peer at its limit gets a new connection in place of its own longest-idle one, else
  // of its own longest header; with neither, the newcomer is closed.
  size_t per_peer = 64;
  std::chrono::seconds idle{20};    // keep-alive wait for the next request
  std::chrono::seconds header{10};  // from the request's first byte to its header's end
  std::chrono::seconds body{30};
  std::chrono::seconds write{60};
};

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Attach the request log line and the catch of handler exceptions (in this order they
  // wrap each routed request and each 404 for an unknown path).
  void UseLogger() { logger_ = true; }
  void UseRecovery() { recovery_ = true; }
  // Counts every answer sent in `metrics`, which outlives the engine's run.
  void UseMetrics(metrics::Metrics& metrics) { metrics_ = &metrics; }

  void Handle(std::string_view method, std::string path, Handler handler, RouteOptions options = {});
  // Serves `files` for GET and HEAD at `prefix` + "/" + a file path.
  void Static(std::string prefix, FileSet files);

  void SetTemplates(TemplateSet templates) { templates_ = std::move(templates); }
  const TemplateSet& Templates() const { return templates_; }

  Limits& limits() { return limits_; }
  const Limits& limits() const { return limits_; }

  // Binds `port` on every interface, prints the listening address (":port") and serves
  // on `io`, which runs on the calling thread; returns the error that ended the run (the
  // port cannot be bound, or accepting failed for good).
  utils::Result<void> Run(net::io_context& io, int64_t port);

  // Binds `port` like Run and starts serving on `io` without running it; the error when
  // the port cannot be bound. `on_end` is called on the I/O thread when
  // accepting has ended (Stop, or a failure for good, with its text).
  utils::Result<void> Listen(net::io_context& io, int64_t port,
                             std::function<void(utils::Error)> on_end = {});
  // Stops accepting, closes connections waiting for a next request and lets each
  // request under way finish and close its connection. Call on the I/O thread.
  void Stop();
  // Closes every connection still open: past the stop's bound, a request under way is
  // cut short (its handler ends on its own, its answer goes nowhere). After Stop.
  void Abort();
  // Connections still open.
  size_t Connections() const { return open_.size(); }

  // Accepts connections on `acceptor` until it fails for good; for tests and Run.
  net::awaitable<void> Serve(net::ip::tcp::acceptor& acceptor);

 private:
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  struct Mount {
    std::string prefix;  // "/css"
    FileSet files;
    Handler handler;
  };
  struct Connection;
  // Where a request goes, known from its header.
  struct Target {
    const Handler* handler = nullptr;
    const RouteOptions* options = nullptr;
    std::optional<Answer> answer;  // a redirect or a refusal, sent without the handler
    std::string_view raw_query;
  };

  // One connection: requests one after the other until it ends.
  net::awaitable<void> Session(net::ip::tcp::socket socket, net::ip::address peer);
  // The steps of one connection and of one request on it. Those returning bool say
  // whether the connection goes on.
  net::awaitable<bool> AwaitRequest(Connection& conn);
  net::awaitable<bool> Exchange(Connection& conn);
  // A fault that escaped the request's recovery (or met none): reported once, on the
  // recovery's line, and answered 500 unless the client is gone or the request's answer
  // has begun to go out.
  net::awaitable<void> AnswerFault(Connection& conn, std::exception_ptr fault);
  net::awaitable<bool> ReadHeader(Connection& conn, http::request_parser<http::string_body>& parser);
  net::awaitable<bool> ReadBody(Connection& conn, http::request_parser<http::string_body>& parser,
                                const Target& target, bool head, size_t& held);
  // Reads the header, or the rest of the request when `whole`, within its bound; a read
  // that fails on the request's own bytes is refused. False: the connection ends.
  net::awaitable<bool> ReadPart(Connection& conn, http::request_parser<http::string_body>& parser, bool whole,
                                bool head);
  // The route step: the handler, or the answer given without one (a redirect, a bad escape).
  Target Resolve(Context& ctx) const;
  // The handler's (or the guard's) answer under the recovery, and its log line; nullopt
  // when the connection broke under it or the guard let the request pass.
  net::awaitable<std::optional<Answer>> Dispatch(Context& ctx, const Target& target, bool guard,
                                                 const std::string& peer);
  // The recovery step: runs the handler or the guard; a fault is reported and answered 500,
  // or not at all when the client's connection broke under a handler.
  net::awaitable<std::optional<Answer>> Recover(Context& ctx, const Target& target, bool guard);
  // The request's log line, when the logger is attached.
  void Log(Context& ctx, const Target& target, const std::optional<Answer>& answer, const std::string& peer,
           std::chrono::steady_clock::time_point started) const;
  // Writes the answer to a request read whole; whether the connection goes on.
  net::awaitable<bool> Reply(Connection& conn, Answer& answer, const Request& request, bool head);
  // Answers and closes: the request's rest is not read, so the connection cannot go on.
  net::awaitable<void> Refuse(Connection& conn, Answer& answer, bool head);
  // Refuses with `refusal` when there is one; false: the connection ends either way.
  net::awaitable<bool> RefuseAndEnd(Connection& conn, std::optional<TextResponse>& refusal, bool head);
  // Writes an answer; every answer the server sends passes here.
  net::awaitable<boost::system::error_code> Write(beast::tcp_stream& stream, Answer& answer, unsigned version,
                                                  bool head, bool& close);
  // Lists the connection among the idle ones (an acceptor waiting for room is told), or not.
  void SetIdle(Connection& conn, bool idle);
  // Lists the connection among those still sending a header, or not.
  void SetInHeader(Connection& conn, bool in_header);
  // A connection has ended: its count and its place in the lists are given back.
  void Leave(Connection& conn);
  // Gives back a connection's place under the cap and its peer's share.
  void Uncount(Connection& conn);
  // Closes the longest-idle connection to make room, else the one longest in its header;
  // only `peer`'s when one is given. False when there is none to close.
  bool Evict(const std::optional<net::ip::address>& peer = std::nullopt);
  void SlotFreed();
  const Route* Find(std::string_view method, std::string_view path) const;
  std::optional<std::string> TrailingSlashTarget(std::string_view method, std::string_view path) const;

  std::unordered_map<std::string, Route> routes_;  // key: method + " " + path
  std::list<Mount> mounts_;                        // stable addresses: handlers point at their files
  std::list<Connection*> open_;                    // open connections, each with its session under way
  std::list<Connection*> idle_;                    // waiting for a next request, longest waiting first
  std::list<Connection*> in_header_;               // reading a header not yet whole, longest first
  std::map<net::ip::address, size_t> peers_;       // connections counted against the cap, per peer
  size_t connections_ = 0;  // those counted against the cap (an evicted one no longer is)
  size_t body_bytes_held_ = 0;
  net::steady_timer* slot_wait_ = nullptr;  // the acceptor waiting for a connection to end
  bool stopping_ = false;
  std::unique_ptr<net::ip::tcp::acceptor> acceptor_;  // Listen's
  TemplateSet templates_;
  Limits limits_;
  bool logger_ = false;
  bool recovery_ = false;
  metrics::Metrics* metrics_ = nullptr;
};

// A new engine with the request logger, the fault recovery and `metrics` attached.
std::unique_ptr<Engine> NewEngine(metrics::Metrics& metrics);

// An HTML page from the engine's template `name`; a missing template is recorded on the
// request and answered 500.
Answer RenderPage(Context& ctx, std::string_view name, const TemplateData& data);

// Plain answers used by the engine and the handlers.
TextResponse TextAnswer(http::status status, std::string_view content_type, std::string body);

// An answer's head as Beast's serializer writes it (status line, each field in order, the
// blank line), for sending with the body in one gathered write.
std::string HeadText(const http::response_header<>& res);

// "/a%20b" -> "/a b"; nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace routes
