// mapper::Database, the current pool of the shop database and its re-openings, and
// mapper::Session; the pool itself is mapper/pool.hpp, the rows mapper/rows.hpp. All of
// it runs on the I/O thread as coroutines.
#include "mapper/mapper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <errmsg.h>
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <list>
#include <utility>

#include "config/config.hpp"
#include "mapper/pool.hpp"
#include "mapper/rows.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace mapper {
namespace {

using pool::Acquired;
using pool::ExecutionError;
using pool::Lease;
using pool::PingOn;
using pool::Plain;
using pool::Pool;
using pool::Settings;
using rows::Run;

// --- The current pool ---------------------------------------------------------------

struct Opened {
  // Set only when the ping succeeded; otherwise null, with exactly one of the two errors telling
  // which step failed.
  std::shared_ptr<Pool> pool;
  std::optional<utils::Error> open_error;
  std::optional<utils::Error> ping_error;
};

// Takes the configuration by value, since `db` refers into it while the coroutine runs. The ping
// opens the pool's first connection, so a failed lookup, connect or login comes back as
// `ping_error`; `open_error` means just an unusable address.
net::awaitable<Opened> Open(config::Config conf, Timeouts timeouts) {
  const config::Database& db = conf.database;
  utils::Result<ServerAddress> address = ParseServerName(db.servername);
  if (!address) co_return Opened{nullptr, address.error(), std::nullopt};
  Settings settings;
  settings.host = address->host;
  settings.port = address->port;
  settings.user = db.username;
  settings.password = db.password;
  settings.dbname = db.dbname;
  settings.max_open = db.maxopen > 0 ? db.maxopen : 0;
  int64_t idle = db.maxidle > 0 ? db.maxidle : 0;
  // Keeping more idle than may be open is pointless: maxopen 5 with maxidle 10 keeps 5, while
  // maxopen 0 (no limit) leaves the 10 as it is.
  if (settings.max_open > 0 && idle > settings.max_open) idle = settings.max_open;
  settings.max_idle = static_cast<size_t>(idle);
  settings.timeouts = timeouts;
  auto pool = std::make_shared<Pool>(std::move(settings));
  utils::Result<void> pinged = co_await PingOn(*pool);
  if (!pinged) co_return Opened{nullptr, std::nullopt, pinged.error()};
  co_return Opened{std::move(pool), std::nullopt, std::nullopt};
}

// A re-opening waiting for the one under way.
struct Queued {
  // Used as a signal: its expiry is never reached, and Turn cancels it to resume the waiting
  // Init2.
  net::steady_timer timer;
  // Tells a passed turn from a cancelled wait, as both end the timer's wait with an error.
  bool woken = false;
};

}  // namespace

utils::Result<ServerAddress> ParseServerName(std::string_view servername) {
  ServerAddress out;
  auto invalid = [&](std::string_view why) -> utils::Result<ServerAddress> {
    return Plain(fmt::format("invalid server address \"{}\": {}", servername, why));
  };
  if (servername.empty()) {
    out.host = "127.0.0.1";
    return out;
  }
  std::string_view host = servername;
  std::optional<std::string_view> port;
  // For "[::1]:3307" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
  // ":3307"; an empty rest leaves the default port.
  if (servername.front() == '[') {
    size_t close = servername.find(']');
    if (close == std::string_view::npos) return invalid("missing ']'");
    host = servername.substr(1, close - 1);
    std::string_view rest = servername.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("unexpected text after ']'");
      port = rest.substr(1);
    }
  } else if (size_t colon = servername.find(':'); colon != std::string_view::npos) {
    if (servername.find(':', colon + 1) == std::string_view::npos) {
      host = servername.substr(0, colon);
      port = servername.substr(colon + 1);
    }
    // More than one colon: a bare IPv6 address, which takes the default port.
  }
  // Set but empty for "db:", which is refused, whereas "db" never sets it and keeps 3306.
  if (port) {
    unsigned int number = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    // from_chars takes no sign or space for an unsigned number and stops at the first non-digit,
    // so "3306x" fails on `end` and "70000" on the range.
    if (port->empty() || ec != std::errc{} || end != port->data() + port->size() || number == 0 || number > 65535) {
      return invalid("the port must be a number from 1 to 65535");
    }
    out.port = number;
  }
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  return out;
}

std::string NameOf(const Target& target) {
  if (target.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}/{}", target.host, target.port, target.dbname);
  }
  return fmt::format("{}:{}/{}", target.host, target.port, target.dbname);
}

Target TargetOf(const config::Database& database) {
  utils::Result<ServerAddress> parsed = ParseServerName(database.servername);
  const ServerAddress address = parsed ? *parsed : ServerAddress{};
  return Target{address.host, address.port, database.dbname};
}

// The pool statements start on, and the queue of re-openings (one at a time).
struct Database::State {
  const config::Store& config;
  Timeouts timeouts;
  std::shared_ptr<Pool> pool;
  bool reopening = false;
  // Points into the frames of suspended Init2 calls. Turn takes an entry out, or its own call does
  // when cancelled; the iterators of the others stay valid.
  std::list<Queued*> queued;
};

Database::Database(const config::Store& config, Timeouts timeouts)
    : state_(std::make_unique<State>(State{config, timeouts, nullptr, false, {}})) {}

Database::~Database() { Close(); }

// Takes no turn among the re-openings: beside a running Init2, whichever finished last would set
// the pool.
net::awaitable<void> Database::StartUp(config::Config loaded) {
  auto open = Open(std::move(loaded), state_->timeouts);  // named: g++ 12
  Opened opened = co_await std::move(open);
  if (opened.open_error) {
    utils::Print(
        fmt::format("Error opening database: {}\r\n", utils::EscapeControls(opened.open_error->text)));
  } else if (opened.ping_error) {
    utils::Print(
        fmt::format("Error pinging database: {}\r\n", utils::EscapeControls(opened.ping_error->text)));
  } else {
    utils::Println("数据库连接池初始化成功");
  }
  // The pool it replaces closes its connections once the last statement still running
  // on it has released its result.
  state_->pool = std::move(opened.pool);
}

net::awaitable<utils::Result<void>> Database::Init2() {
  State& s = *state_;
  // Re-openings (a console save, a reload) run one after another, each from the settings
  // current when it starts: an older open finishing last would undo a newer one.
  if (s.reopening) {
    auto executor = co_await net::this_coro::executor;
    Queued queued{net::steady_timer(executor, net::steady_timer::time_point::max())};
    auto place = s.queued.insert(s.queued.end(), &queued);
    co_await queued.timer.async_wait(net::as_tuple(net::use_awaitable));
    // Woken by the re-opening before it, whose turn passes to this one; else cancelled.
    if (!queued.woken) {
      // Without this the next Turn would write through a pointer into a frame that is gone.
      s.queued.erase(place);
      co_return Plain("cancelled while waiting for another re-opening");
    }
  }
  s.reopening = true;
  // Passes the turn on at every exit, exceptions included. With A running and B and C queued, A's
  // end wakes B but leaves `reopening` true, so a D arriving before B has resumed queues behind C
  // instead of opening beside B.
  struct Turn {
    State& s;
    ~Turn() {
      if (s.queued.empty()) {
        s.reopening = false;
        return;
      }
      Queued* next = s.queued.front();
      s.queued.pop_front();
      next->woken = true;
      next->timer.cancel();
    }
  } turn{s};
  auto open = Open(s.config.Current(), s.timeouts);  // named: g++ 12
  Opened opened = co_await std::move(open);
  // Assigned before the errors are looked at, so a failure leaves no pool rather than one for
  // outdated settings. The old pool lives on while a lease or a waiting Query holds it.
  s.pool = std::move(opened.pool);
  if (opened.open_error) co_return *opened.open_error;
  if (opened.ping_error) co_return *opened.ping_error;
  co_return utils::Result<void>{};
}

net::awaitable<utils::Result<std::unique_ptr<Rows>>> Database::Query(std::string statement, std::vector<Value> values) {
  // A handle of its own keeps this pool alive if Init2 replaces it while Acquire waits.
  std::shared_ptr<Pool> pool = state_->pool;
  if (!pool) co_return Plain("database connection is not initialized");
  Acquired acquired = co_await pool->Acquire();
  if (!acquired) co_return ExecutionError(acquired.error());
  auto run = Run(std::move(*acquired), statement, values);  // named: g++ 12
  co_return co_await std::move(run);
}

bool Database::HasPool() const { return state_->pool != nullptr; }

net::awaitable<utils::Result<void>> Database::Ping() {
  std::shared_ptr<Pool> pool = state_->pool;
  if (!pool) co_return Plain("database connection is not initialized");
  co_return co_await PingOn(*pool);
}

net::awaitable<utils::Result<void>> Database::Ping(std::chrono::milliseconds limit) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, limit);
  auto ping = Ping();  // named: g++ 12
  auto expired = timer.async_wait(net::as_tuple(net::use_awaitable));
  // The first to finish cancels the other and waits for its end. A ping cut off on the socket
  // makes client::Wait shut the connection down, so the pool drops it; one still queued in Acquire
  // leaves the queue. A ping that fails in time gives its own error.
  auto first = co_await (std::move(ping) || std::move(expired));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // Whole seconds, rounded down: a limit of 1500 ms reads "1 s".
  co_return utils::Error{"no answer within " + std::to_string(limit.count() / 1000) + " s", nullptr};
}

utils::Result<void> Database::Close() {
  // The closed pool stays current: HasPool still answers true, and later statements fail with
  // "database is closed" until Init2 puts a new one in place.
  if (std::shared_ptr<Pool> pool = state_->pool) pool->Close();
  return {};
}

struct Session::State {
  std::shared_ptr<Pool> pool;
  const config::Store& config;
  std::optional<Lease> lease;
  bool failed = false;
};

Session::Session(Database& database)
    : state_(std::make_unique<State>(
          State{database.state_->pool, database.state_->config, std::nullopt, false})) {}
Session::~Session() = default;

net::awaitable<utils::Result<std::unique_ptr<Rows>>> Session::Query(std::string statement, std::vector<Value> values) {
  State& s = *state_;
  if (!s.pool) {
    s.failed = true;
    co_return Plain("database connection is not initialized");
  }
  // Handed back before asking for another: with an open limit of 1, Acquire would otherwise wait
  // for the slot this session itself holds.
  if (s.lease && s.lease->broken()) s.lease.reset();
  if (!s.lease) {
    Acquired acquired = co_await s.pool->Acquire();
    if (!acquired) {
      s.failed = true;
      co_return ExecutionError(acquired.error());
    }
    s.lease.emplace(std::move(*acquired));
  }
  // A lease on the session's lease: its end releases nothing and only passes a broken state up, so
  // the connection stays here for the next statement.
  auto run = Run(Lease(&*s.lease), statement, values);  // named: g++ 12
  utils::Result<std::unique_ptr<Rows>> result = co_await std::move(run);
  // An error in the SQL counts too, even when the connection stays usable.
  if (!result) s.failed = true;
  co_return result;
}

Target Session::Shop() const {
  if (!state_->pool) return TargetOf(state_->config.Current().database);
  const Settings& settings = state_->pool->settings();
  return Target{settings.host, settings.port, settings.dbname};
}

bool Session::Failed() const { return state_->failed; }

}  // namespace mapper
