// The HTTP engine's request pipeline: reading a request within its bounds, the route
// step, dispatch under the fault recovery, the request log line and writing the answer.
#include "routes/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include "metrics/metrics.hpp"
#include "routes/connection.hpp"
#include "routes/recovery.hpp"
#include "routes/request_log.hpp"
#include "routes/splice_send.hpp"
#include "routes/static_files.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace routes {
namespace {

// Bodies from this size on are spliced from memory rather than copied into the socket.
constexpr size_t kSpliceFrom = 32 * 1024;

// The Date header, formatted once per second.
const std::string& HttpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

int StatusOf(const Answer& answer) {
  return std::visit(
      [](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, PreparedAnswer>) {
          return r.status;
        } else {
          return static_cast<int>(r.result_int());
        }
      },
      answer);
}

// Every Transfer-Encoding field of the request as one list; nullopt when there is none.
std::optional<std::string_view> TransferEncodingOf(const Request& request, std::string& joined) {
  auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (std::next(first) == last) return first->value();
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ',';
    joined.append(it->value());
  }
  return joined;
}

// A plain answer written outside the route table (bad request, limits), then closed.
TextResponse ProtocolError(http::status status, std::string_view body) {
  auto res = TextAnswer(status, "text/plain; charset=utf-8", std::string(body));
  res.keep_alive(false);
  return res;
}

// Writes an answer prepared ahead: its head, Date, the connection field and the body,
// spliced from memory when large. The splice waits on the socket itself, outside the
// stream's deadline: `deadline` bounds it the same.
net::awaitable<boost::system::error_code> WritePrepared(beast::tcp_stream& stream,
                                                        const PreparedAnswer& prepared, unsigned version,
                                                        bool head, bool close,
                                                        std::chrono::steady_clock::time_point deadline) {
  std::string_view connection;
  if (close) {
    connection = "Connection: close\r\n";
  } else if (version < 11) {
    connection = "Connection: keep-alive\r\n";
  }
  const std::string& date = HttpDate();
  std::string whole_head;
  whole_head.reserve(prepared.head.size() + 64);
  whole_head.append(prepared.head).append("Date: ", 6).append(date).append("\r\n", 2);
  whole_head.append(connection).append("\r\n", 2);
  if (!head && prepared.body.size() >= kSpliceFrom) {
    std::optional<boost::system::error_code> spliced =
        co_await SpliceSend(stream.socket(), whole_head, prepared.body, deadline);
    if (spliced) co_return *spliced;
  }
  // Two plain buffers: see WriteMessage.
  std::array<net::const_buffer, 2> parts = {net::buffer(whole_head),
                                            net::buffer(head ? std::string_view() : prepared.body)};
  auto [ec, n] = co_await net::async_write(stream, parts, kTuple);
  (void)n;
  co_return ec;
}

// The version, Date and connection fields of an answer built as a message; `close` is set
// when the answer closes the connection. HEAD: the length of the body that GET would
// carry, and no body.
template <class Message>
void FinishMessage(Message& res, unsigned version, bool head, bool& close) {
  res.version(version);
  if (close) res.keep_alive(false);
  if (!res.keep_alive()) close = true;
  res.set(http::field::date, HttpDate());
  if (head && res.body().size() != 0) {
    auto length = res.body().size();
    res.body() = {};
    res.content_length(length);
  }
}

// Sends a message as its head and its body in one gathered write. Through the stream's
// deadline layer, Beast's nested buffer views for a message cost more than the rest of a
// small request together; two plain buffers do not. A chunked message goes through Beast.
template <class Message>
net::awaitable<boost::system::error_code> WriteMessage(beast::tcp_stream& stream, Message& res) {
  if (res.chunked()) {
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    (void)n;
    co_return ec;
  }
  std::string head = HeadText(res);
  std::array<net::const_buffer, 2> parts = {net::buffer(head),
                                            net::buffer(res.body().data(), res.body().size())};
  auto [ec, n] = co_await net::async_write(stream, parts, kTuple);
  (void)n;
  co_return ec;
}

// Parses a request header that the buffer already holds whole. A request mostly arrives
// in the read that ended the idle wait, and is then taken without another trip through an
// asynchronous read. A header not yet whole is left to that read, untouched.
boost::system::error_code ParseBufferedHeader(beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser) {
  const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (held.find("\r\n\r\n") == std::string_view::npos) return {};
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec;
}

// Whether a read failed on the request's own bytes (not on the peer leaving).
bool Malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a request header that could not be read; nullopt when the peer left or
// went quiet.
std::optional<TextResponse> HeaderRefusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit)
    return ProtocolError(http::status::request_header_fields_too_large,
                         "431 Request Header Fields Too Large");
  // A declared length over the limit: refused before a byte of the body is read.
  if (ec == http::error::body_limit)
    return ProtocolError(http::status::payload_too_large, "413 Request Entity Too Large");
  if (Malformed(ec)) return ProtocolError(http::status::bad_request, "400 Bad Request");
  return std::nullopt;
}

// The answer to a body that could not be read; nullopt when the peer left or went quiet.
std::optional<TextResponse> BodyRefusal(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit)
    return ProtocolError(http::status::payload_too_large, "413 Request Entity Too Large");
  if (Malformed(ec)) return ProtocolError(http::status::bad_request, "400 Bad Request: malformed body");
  return std::nullopt;
}

// A body whose end a proxy in front could see elsewhere is never read: the answer.
std::optional<TextResponse> FramingRefusal(const Request& request) {
  std::string codings;
  http::status status = TransferEncodingStatus(TransferEncodingOf(request, codings), request.version());
  if (status == http::status::ok) return std::nullopt;
  return ProtocolError(status, status == http::status::not_implemented
                                   ? "501 Not Implemented: transfer coding"
                                   : "400 Bad Request: transfer coding");
}

// A request body's share of the shared budget, held until the request is done.
struct BodyHold {
  size_t& held;
  size_t bytes = 0;
  ~BodyHold() { held -= bytes; }
};

}  // namespace

std::string HeadText(const http::response_header<>& res) {
  std::string head;
  head.reserve(256);
  char status_line[] = "HTTP/1.1 200 ";
  status_line[5] = static_cast<char>('0' + res.version() / 10 % 10);
  status_line[7] = static_cast<char>('0' + res.version() % 10);
  status_line[9] = static_cast<char>('0' + res.result_int() / 100 % 10);
  status_line[10] = static_cast<char>('0' + res.result_int() / 10 % 10);
  status_line[11] = static_cast<char>('0' + res.result_int() % 10);
  head.append(status_line, sizeof status_line - 1);
  const auto reason = res.reason();
  head.append(reason.data(), reason.size()).append("\r\n", 2);
  for (const auto& field : res) {
    const auto name = field.name_string();
    const auto value = field.value();
    head.append(name.data(), name.size()).append(": ", 2).append(value.data(), value.size()).append("\r\n", 2);
  }
  head.append("\r\n", 2);
  return head;
}

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = utils::HexDigitValue(raw[i + 1]), lo = utils::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

TextResponse TextAnswer(http::status status, std::string_view content_type, std::string body) {
  TextResponse res{status, 11};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Answer RenderPage(Context& ctx, std::string_view name, const TemplateData& data) {
  const Template* page = ctx.engine.Templates().Find(name);
  if (!page) {
    ctx.errors.push_back("html/template: \"" + std::string(name) + "\" is undefined");
    TextResponse res{http::status::internal_server_error, 11};
    res.content_length(0);
    return res;
  }
  if (auto text = page->StaticText()) {
    ViewResponse res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = http::span_body<const char>::value_type(text->data(), text->size());
    res.prepare_payload();
    return res;
  }
  return TextAnswer(http::status::ok, "text/html; charset=utf-8", page->Render(data));
}

std::unique_ptr<Engine> NewEngine(metrics::Metrics& metrics) {
  auto engine = std::make_unique<Engine>();
  engine->UseLogger();
  engine->UseRecovery();
  engine->UseMetrics(metrics);
  return engine;
}

void Engine::Handle(std::string_view method, std::string path, Handler handler, RouteOptions options) {
  routes_[std::string(method) + " " + path] = Route{std::move(handler), std::move(options)};
}

void Engine::Static(std::string prefix, FileSet files) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  Mount& mount = mounts_.emplace_back(Mount{std::move(prefix), std::move(files), {}});
  const FileSet* set = &mount.files;
  mount.handler = [set](Context& c) -> net::awaitable<Answer> {
    co_return ServeFile(*set, c.param, c.path, c.request);
  };
}

const Engine::Route* Engine::Find(std::string_view method, std::string_view path) const {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (auto it = routes_.find(key); it != routes_.end()) return &it->second;
  return nullptr;
}

std::optional<std::string> Engine::TrailingSlashTarget(std::string_view method, std::string_view path) const {
  if (path.size() <= 1) return std::nullopt;
  std::string other =
      path.ends_with('/') ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
  if (Find(method, other)) return other;
  if (method == "GET" || method == "HEAD") {
    for (const auto& m : mounts_)
      if (other == m.prefix + "/") return other;
  }
  return std::nullopt;
}

Engine::Target Engine::Resolve(Context& ctx) const {
  Target out;
  std::string_view target = ctx.request.target();
  // Absolute-form targets ("http://host/path") carry the path after the authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string_view raw_path = target.substr(0, target.find('?'));
  out.raw_query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view{};
  auto path = DecodePath(raw_path);
  if (!path) {
    out.answer = ProtocolError(http::status::bad_request, "400 Bad Request: invalid URL escape");
    return out;
  }
  ctx.path = std::move(*path);
  std::string_view method = ctx.request.method_string();

  if (const Route* route = Find(method, ctx.path)) {
    out.handler = &route->handler;
    out.options = &route->options;
    return out;
  }
  if (method == "GET" || method == "HEAD") {
    for (const auto& m : mounts_) {
      if (ctx.path.size() > m.prefix.size() && ctx.path.starts_with(m.prefix) && ctx.path[m.prefix.size()] == '/') {
        ctx.param = ctx.path.substr(m.prefix.size());
        out.handler = &m.handler;
        return out;
      }
    }
  }
  // A trailing-slash redirect is answered before the logger and the recovery.
  if (auto other = TrailingSlashTarget(method, ctx.path)) {
    std::string location = std::string(raw_path.ends_with('/') ? raw_path.substr(0, raw_path.size() - 1) : raw_path);
    if (!raw_path.ends_with('/')) location += '/';
    if (!out.raw_query.empty()) location += "?" + std::string(out.raw_query);
    bool get = method == "GET";
    auto res = TextAnswer(get ? http::status::moved_permanently : http::status::temporary_redirect,
                          get ? "text/html; charset=utf-8" : "",
                          get ? "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n" : "");
    res.set(http::field::location, location);
    out.answer = std::move(res);
  }
  return out;
}

// --- One request: dispatch under the recovery, then the log line ----------------------

net::awaitable<std::optional<Answer>> Engine::Dispatch(Context& ctx, const Target& target, bool guard,
                                                       const std::string& peer) {
  auto started = std::chrono::steady_clock::now();
  std::optional<Answer> answer;
  if (!target.handler) {
    answer = TextAnswer(http::status::not_found, "text/plain", "404 page not found");
  } else {
    std::optional<Answer> result = co_await Recover(ctx, target, guard);
    if (guard && !result) co_return std::nullopt;  // the guard lets the request pass
    answer = std::move(result);
  }
  Log(ctx, target, answer, peer, started);
  co_return answer;
}

net::awaitable<std::optional<Answer>> Engine::Recover(Context& ctx, const Target& target, bool guard) {
  std::exception_ptr fault;
  try {
    // (Results go through named locals: g++ 12 mishandles some co_await temporaries.)
    if (guard) {
      std::optional<Answer> refusal = co_await target.options->guard(ctx);
      co_return std::move(refusal);
    }
    Answer result = co_await (*target.handler)(ctx);
    co_return std::move(result);
  } catch (...) {
    if (!recovery_) throw;
    fault = std::current_exception();
  }
  bool broken = IsBrokenConnection(fault);
  ReportFault(fault, broken);
  // A handler whose client has gone gets no answer; a guard's fault is still answered.
  if (broken && !guard) co_return std::nullopt;
  TextResponse failed{http::status::internal_server_error, 11};
  failed.content_length(0);
  co_return std::move(failed);
}

void Engine::Log(Context& ctx, const Target& target, const std::optional<Answer>& answer,
                 const std::string& peer, std::chrono::steady_clock::time_point started) const {
  if (!logger_) return;
  LogEntry entry;
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &entry.local_time);
  entry.latency =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  entry.status = answer ? StatusOf(*answer) : 500;
  entry.client = ClientIp(ctx.request["X-Forwarded-For"], ctx.request["X-Real-IP"], peer);
  entry.method = std::string(ctx.request.method_string());
  entry.path = ctx.path;
  if (!target.raw_query.empty()) entry.path += "?" + std::string(target.raw_query);
  entry.errors = std::move(ctx.errors);
  static const bool colour = ColourWanted();
  utils::Print(FormatLogLine(entry, colour));
}

// --- Writing -----------------------------------------------------------------------------

net::awaitable<boost::system::error_code> Engine::Write(beast::tcp_stream& stream, Answer& answer,
                                                        unsigned version, bool head, bool& close) {
  if (metrics_) metrics_->HttpAnswered(StatusOf(answer));
  stream.expires_after(limits_.write);
  boost::system::error_code ec;
  if (auto* prepared = std::get_if<PreparedAnswer>(&answer)) {
    auto deadline = std::chrono::steady_clock::now() + limits_.write;
    ec = co_await WritePrepared(stream, *prepared, version, head, close, deadline);
  } else if (auto* text = std::get_if<TextResponse>(&answer)) {
    FinishMessage(*text, version, head, close);
    ec = co_await WriteMessage(stream, *text);
  } else {
    auto& view = std::get<ViewResponse>(answer);
    FinishMessage(view, version, head, close);
    ec = co_await WriteMessage(stream, view);
  }
  co_return ec;
}

net::awaitable<bool> Engine::Reply(Connection& conn, Answer& answer, const Request& request, bool head) {
  conn.answering = true;
  bool close = !request.keep_alive();
  boost::system::error_code ec = co_await Write(conn.stream, answer, request.version(), head, close);
  co_return !ec && !close;
}

net::awaitable<void> Engine::Refuse(Connection& conn, Answer& answer, bool head) {
  conn.answering = true;
  bool close = true;
  boost::system::error_code ec = co_await Write(conn.stream, answer, 11, head, close);
  if (ec) co_return;
  // Read (and drop) what the client still sends for a moment, so that closing does not
  // reset the connection before the client has read the refusal.
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn.stream.expires_after(std::chrono::seconds(2));
  char sink[4096];
  for (size_t total = 0; total < 4 * 1024 * 1024;) {
    auto [rec, rn] = co_await conn.stream.async_read_some(net::buffer(sink), kTuple);
    if (rec) break;
    total += rn;
  }
}

net::awaitable<bool> Engine::RefuseAndEnd(Connection& conn, std::optional<TextResponse>& refusal, bool head) {
  if (refusal) {
    Answer answer = std::move(*refusal);
    co_await Refuse(conn, answer, head);
  }
  co_return false;
}

// --- One request on a connection ----------------------------------------------------------

net::awaitable<void> Engine::AnswerFault(Connection& conn, std::exception_ptr fault) {
  const bool broken = IsBrokenConnection(fault);
  ReportFault(fault, broken);
  if (broken || conn.answering) co_return;
  TextResponse failed{http::status::internal_server_error, 11};
  failed.content_length(0);
  Answer answer = std::move(failed);
  bool close = true;
  co_await Write(conn.stream, answer, 11, /*head=*/false, close);
}

net::awaitable<bool> Engine::Exchange(Connection& conn) {
  http::request_parser<http::string_body> parser;
  if (!co_await ReadHeader(conn, parser)) co_return false;
  const Request& request = parser.get();
  const bool head = request.method() == http::verb::head;
  std::optional<TextResponse> framing_refusal = FramingRefusal(request);
  if (framing_refusal) co_return co_await RefuseAndEnd(conn, framing_refusal, head);

  net::ip::address client = ClientAddress(conn.peer, request["X-Forwarded-For"], request["X-Real-IP"]);
  Context ctx{request, *this, {}, {}, {}, conn.peer, client};
  Target target = Resolve(ctx);
  if (!target.answer && target.options && target.options->guard) {
    std::optional<Answer> refusal = co_await Dispatch(ctx, target, /*guard=*/true, conn.peer_text);
    if (refusal && !parser.is_done()) {
      co_await Refuse(conn, *refusal, head);
      co_return false;
    }
    if (refusal) co_return co_await Reply(conn, *refusal, request, head);
  }

  BodyHold hold{body_bytes_held_};
  // Not `a && co_await b`: g++ 12 may run the co_await although the left side decided.
  if (!parser.is_done()) {
    auto reading = ReadBody(conn, parser, target, head, hold.bytes);  // named: g++ 12
    const bool read = co_await std::move(reading);
    if (!read) co_return false;
  }
  std::optional<Answer> answer = std::move(target.answer);
  if (!answer) {
    std::optional<Answer> result = co_await Dispatch(ctx, target, /*guard=*/false, conn.peer_text);
    answer = std::move(result);
  }
  if (!answer) co_return false;
  co_return co_await Reply(conn, *answer, request, head);
}

net::awaitable<bool> Engine::ReadHeader(Connection& conn, http::request_parser<http::string_body>& parser) {
  parser.header_limit(static_cast<uint32_t>(limits_.header_bytes));
  parser.body_limit(limits_.body_bytes);
  co_return co_await ReadPart(conn, parser, /*whole=*/false, /*head=*/false);
}

net::awaitable<bool> Engine::ReadBody(Connection& conn, http::request_parser<http::string_body>& parser,
                                      const Target& target, bool head, size_t& held) {
  size_t limit =
      target.options && target.options->body_bytes ? target.options->body_bytes : limits_.body_bytes;
  boost::optional<uint64_t> declared = parser.content_length();
  // A chunked body may grow to the limit: it holds that much of the budget.
  size_t need = declared ? static_cast<size_t>(*declared) : limit;
  std::optional<TextResponse> refusal;
  if (declared && *declared > limit) {
    refusal = ProtocolError(http::status::payload_too_large, "413 Request Entity Too Large");
  } else if (need > limits_.body_budget_bytes - std::min(body_bytes_held_, limits_.body_budget_bytes)) {
    refusal = ProtocolError(http::status::service_unavailable, "503 Service Unavailable");
    refusal->set(http::field::retry_after, "1");
  }
  if (refusal) co_return co_await RefuseAndEnd(conn, refusal, head);
  held = need;
  body_bytes_held_ += need;
  parser.body_limit(limit);
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    conn.stream.expires_after(limits_.write);
    auto [ec, n] =
        co_await net::async_write(conn.stream, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kTuple);
    (void)n;
    if (ec) co_return false;
  }
  co_return co_await ReadPart(conn, parser, /*whole=*/true, head);
}

net::awaitable<bool> Engine::ReadPart(Connection& conn, http::request_parser<http::string_body>& parser,
                                      bool whole, bool head) {
  boost::system::error_code ec;
  if (!whole) ec = ParseBufferedHeader(conn.buffer, parser);
  if (!ec && !(whole ? parser.is_done() : parser.is_header_done())) {
    conn.stream.expires_after(whole ? limits_.body : limits_.header);
    // An if, not ?: between the two co_awaits: g++ 12 got that form wrong here (the header
    // limit went unchecked).
    if (whole) {
      std::tie(ec, std::ignore) = co_await http::async_read(conn.stream, conn.buffer, parser, kTuple);
    } else {
      SetInHeader(conn, true);
      std::tie(ec, std::ignore) = co_await http::async_read_header(conn.stream, conn.buffer, parser, kTuple);
      SetInHeader(conn, false);
    }
  }
  if (!ec) co_return true;
  std::optional<TextResponse> refusal = whole ? BodyRefusal(ec) : HeaderRefusal(ec);
  co_return co_await RefuseAndEnd(conn, refusal, head);
}

}  // namespace routes
