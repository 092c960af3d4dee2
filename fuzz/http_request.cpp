// The console's request path: the bytes a client sends go through the engine's parser,
// limits and dispatch to the real route table over a loopback connection (the engine
// serves sockets only, and this way every check the connection loop makes is on the
// path). Each input is one connection: the client sends the bytes, ends its sending
// side and reads until the engine closes. The engine must answer with HTTP responses
// (or nothing), never fail a handler (500), and close within a bound.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/routes.hpp"
#include "cache/cache.hpp"
#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "handlers/access.hpp"
#include "handlers/handlers.hpp"
#include "journal/journal.hpp"
#include "metrics/metrics.hpp"
#include "services/services.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace {

using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The parts the service hands its console, over `record` held in memory; the polling
// loop is never started.
struct Server {
  explicit Server(config::Config record) : store(std::move(record)) {}

  net::io_context io{1};
  utils::FileWorker worker;
  std::unique_ptr<journal::Journal> journal = journal::OnWorker(journal::OpenSqlite("order-notifier.db").value(), worker);
  metrics::Metrics metrics;
  config::Store store;
  cache::Cache cache;
  mapper::Database database{store};  // no pool: the database's routes answer as without one
  handlers::Access access{cache};
  services::Stores stores{worker, *journal, cache, database};
  services::OrderLoop loop{io.get_executor(), stores, store, metrics};
  handlers::Parts parts{store, access, loop, metrics, stores};
  std::unique_ptr<routes::Engine> engine = routes::NewEngine(metrics);
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
};

Server* server = nullptr;

// A console password nobody knows: the protected routes answer 401 and nothing is
// ever stored, mailed or connected to.
std::string UnknownPassword() {
  unsigned char bytes[24] = {};
  int fd = ::open("/dev/urandom", O_RDONLY);
  if (fd < 0 || ::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) fuzz::Fail("no /dev/urandom");
  ::close(fd);
  std::string password;
  for (unsigned char b : bytes) password += "0123456789abcdef"[b & 15];
  return password;
}

net::awaitable<void> Exchange(std::string_view request, std::string& answer, bool& done) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [cec] = co_await socket.async_connect(server->endpoint, kTuple);
  if (cec) fuzz::Fail("cannot connect to the engine", cec.message());
  // The engine may refuse and close before it has read everything: that is no error.
  auto [wec, wn] = co_await net::async_write(socket, net::buffer(request), kTuple);
  (void)wec, (void)wn;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);

  net::steady_timer limit(co_await net::this_coro::executor, std::chrono::seconds(20));
  bool timed_out = false;
  limit.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      socket.close(ignored);
    }
  });
  char chunk[16384];
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(net::buffer(chunk), kTuple);
    answer.append(chunk, n);
    if (rec) break;
  }
  limit.cancel();
  if (timed_out) fuzz::Fail("the engine neither answered nor closed within 20 s", request);
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  // Nothing should be written, but whatever is lands in a folder of its own.
  char dir[] = "/tmp/fuzz-http.XXXXXX";
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) fuzz::Fail("no working folder");

  config::Config record;
  config::ApplyDefaults(record);
  record.admin.password = handlers::PasswordHash(UnknownPassword());

  server = new Server(std::move(record));
  if (auto registered = routes::RegisterRoutes(*server->engine, routes::Assets(), routes::StaticFiles(),
                                               app::ConsoleRoutes(server->parts));
      !registered)
    fuzz::Fail("cannot register the routes", registered.error().text);
  tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
  server->acceptor.open(loopback.protocol());
  server->acceptor.bind(loopback);
  server->acceptor.listen();
  server->endpoint = server->acceptor.local_endpoint();
  net::co_spawn(server->io, server->engine->Serve(server->acceptor), net::detached);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view request = fuzz::Text(data, size);
  // The login lock is the service's state: each input starts unlocked.
  server->cache.DelCache(handlers::kLoginNumKey);
  std::string answer;
  bool done = false;
  net::co_spawn(server->io, Exchange(request, answer, done), net::detached);
  while (!done) server->io.run_one();

  if (!answer.empty()) FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "), answer);
  // A handler that failed is answered 500 by the recovery: no request may cause one.
  FUZZ_CHECK(answer.find(" 500 Internal Server Error\r\n") == std::string::npos, answer);
  return 0;
}
