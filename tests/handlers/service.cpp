// The real service binary in a folder of its own, and a small HTTP client for it.
#include "service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include "handlers/handlers.hpp"
#include "utils/net.hpp"

namespace api_test {

using namespace std::chrono_literals;
using net::ip::tcp;

// The request both clients send: to 127.0.0.1, with a body for anything but GET.
static http::request<http::string_body> MakeRequest(const std::string& method, const std::string& target,
                                                    const std::string& body,
                                                    const std::map<std::string, std::string>& headers) {
  // Beast writes the HTTP version as an integer, so 11 stands for HTTP/1.1.
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a Host given in `headers` wins over the one set just
  // above.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (method != "GET") {
    request.body() = body;
    // This derives Content-Length from the body, so it has to follow the assignment. An empty POST
    // body gives a length of 0.
    request.prepare_payload();
  }
  return request;
}

// Connects, writes and reads in the calling thread, with an io_context and socket that live for
// this one call. The Asio and Beast overloads used here take no error_code, so a refused
// connection or a broken answer throws instead of giving a HttpAnswer.
HttpAnswer Fetch(int port, const std::string& method, const std::string& target, const std::string& body,
                 const std::map<std::string, std::string>& headers) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  http::request<http::string_body> request = MakeRequest(method, target, body, headers);
  http::write(socket, request);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is 8 MB; 64 << 20 raises it to 67,108,864 bytes, so
  // a long answer does not end the read with an error.
  parser.body_limit(64 << 20);
  http::read(socket, buffer, parser);
  auto& response = parser.get();
  // A response without a Content-Type gives an empty string here, not an error.
  return {static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
          response.body()};
}

HttpAnswer FetchFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::map<std::string, std::string>& headers) {
  // Asio's blocking reads wait again after a receive time-out; only a deadline on the
  // stream really bounds a step.
  net::io_context io;
  // The coroutine reaches the arguments and itself through references held in this closure. Both
  // must outlive it, which holds because io.run() below returns before `exchange` leaves scope.
  auto exchange = [&]() -> net::awaitable<HttpAnswer> {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    stream.socket().open(tcp::v4());
    // Binding has to come between open and connect: it fixes the address the service sees as the
    // peer. Port 0 lets the system pick the local port.
    stream.socket().bind({net::ip::make_address(source), 0});
    // The deadline counts from this call, so it is set anew before the write and before the read.
    // Without that, the three steps would share one allowance of 5 s.
    stream.expires_after(5s);
    co_await stream.async_connect(tcp::endpoint{net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                  net::use_awaitable);
    http::request<http::string_body> request = MakeRequest(method, target, body, headers);
    stream.expires_after(5s);
    co_await http::async_write(stream, request, net::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    stream.expires_after(5s);
    co_await http::async_read(stream, buffer, parser, net::use_awaitable);
    auto& response = parser.get();
    co_return HttpAnswer{static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
                         response.body()};
  };
  // use_future keeps the coroutine's result, or the exception that ended it, for get() below.
  auto answer = net::co_spawn(io, exchange(), net::use_future);
  // The coroutine runs on this thread, inside run(). Calling get() first would wait forever, as
  // nothing else drives the io_context.
  io.run();
  return answer.get();
}

config::Config TestConfig() {
  config::Config c;
  // The defaults go in first, so that the assignments below override them.
  config::ApplyDefaults(c);
  c.server.port = testing_support::FreePort();
  c.database = {"127.0.0.1:1", "nobody", "nothing", "shop", 0, 0};
  c.email = {"smtp.example.com", 465, "mailer", "mail-secret", "mailer@example.com"};
  // The stored value is the hash, the same string that Service::Token() sends; a test that changes
  // the password must pass its own token.
  c.admin.password = handlers::PasswordHash(kPassword);
  return c;
}

// The order matters: the folder gets its config.yaml, then `prepare` may add to or change it, and
// then the binary starts. dir_ is declared before child_, so on destruction the child goes first
// and its folder after it.
Service::Service(const config::Config& record, std::map<std::string, std::string> env,
                 const std::function<void(const std::string& dir)>& prepare, std::vector<std::string> launcher)
    : port_(record.server.port) {
  testing_support::WriteFile(dir_.File("config.yaml"), config::EncodeYaml(record));
  if (prepare) prepare(dir_.path());
  // The binary's path comes last, as the launcher's final argument: {"prlimit", "--nofile=256",
  // "--"} becomes four elements, and an empty launcher leaves the path alone.
  launcher.push_back(testing_support::BinaryPath());
  child_ = std::make_unique<testing_support::Child>(std::move(launcher), dir_.path(), std::move(env));
  bool up = testing_support::WaitFor(
      [&] {
        // A child that has already ended stops the wait early; the check after the wait then turns
        // this into the error, without spending the full 15 s.
        if (!child_->Running()) return true;
        net::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        // The error_code overload makes a refused connection an ordinary "not yet" instead of an
        // exception. The probing connection closes when the lambda returns.
        socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
        return !ec;
      },
      15s);
  // Throwing from the constructor means that ~Service does not run, so a failed start is reported
  // once, with the child's output.
  if (!up || !child_->Running())
    throw std::runtime_error("the service did not start: " + child_->Stdout() + child_->Stderr());
}

// Runs before the members are destroyed, so child_ can still be asked. EXPECT_TRUE records the
// failure without throwing out of the destructor.
Service::~Service() {
  EXPECT_TRUE(child_->Running()) << "the service ended:\n" << child_->Stdout() << child_->Stderr();
}

// std::nullopt as the token leaves the header out altogether, while an empty string sends an empty
// one.
HttpAnswer Service::Post(const std::string& path, const std::string& body, std::optional<std::string> token) {
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  if (token) headers["Token"] = *token;
  return Fetch(port_, "POST", path, body, headers);
}

HttpAnswer Service::Get(const std::string& path, std::optional<std::string> token) {
  std::map<std::string, std::string> headers;
  if (token) headers["Token"] = *token;
  return Fetch(port_, "GET", path, "", headers);
}

std::string Service::Token() { return handlers::PasswordHash(kPassword); }

std::string Service::File() const { return testing_support::ReadFile(dir_.File("config.yaml")); }

// A file that does not decode marks the test as failed but still returns a Config, so the caller's
// own checks run too.
config::Config Service::Stored() const {
  config::Config c;
  if (auto error = config::DecodeYaml(File(), c)) ADD_FAILURE() << "config.yaml: " << *error;
  return c;
}

// Answer(200, "ok") gives {"code":200,"message":"ok","data":null}. The message is inserted without
// escaping, and tests compare the whole string, so the order of the fields counts.
std::string Answer(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"data\":null}";
}

}  // namespace api_test
