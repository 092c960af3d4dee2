// The real binary run as an administrator runs it: the command line, set-password,
// SIGHUP, SIGTERM and SIGINT, the monitoring endpoints and the systemd notifications.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/net.hpp"

namespace {

using namespace std::chrono_literals;
using net::ip::tcp;
using testing_support::Child;
using testing_support::Reply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// BaseConfig stores the hash of this password, so `Token()` without an argument is the token that
// a service started from BaseConfig accepts.
const std::string kPassword = "right-password";

// One request to `host`:`port`, each step bounded.
Reply Fetch(const std::string& host, int port, const std::string& method, const std::string& target,
            const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  return testing_support::Fetch(port, {method, target, headers, body}, 20000, "", host);
}

// The `Token` header carries the same hash that config.yaml stores in `admin.password`, so this
// one function serves both sides: tests write its result into a record and send it with requests.
std::string Token(const std::string& password = kPassword) { return handlers::PasswordHash(password); }

// Only the TCP connection is tried, and the socket closes on return without sending a request. An
// error, such as a refused connection, gives false rather than an exception, so the function can
// be polled while a service goes down.
bool Accepts(int port) {
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// The port is picked on each call, so a test that needs the port or the exact file contents must
// keep the record it started with instead of calling this again.
config::Config BaseConfig() {
  config::Config c;
  config::ApplyDefaults(c);
  c.server.port = testing_support::FreePort();
  // The database address names a port that refuses connections. The checks for 503 from /healthz
  // and for `order_notifier_database_up 0` rest on this; tests that need a database replace the
  // whole block.
  c.database = {"127.0.0.1:" + std::to_string(testing_support::RefusingPort()), "nobody", "nothing", "shop", 0, 0};
  c.admin.password = Token();
  return c;
}

// The binary in a folder of its own with `record` as config.yaml, up and listening.
// These tests end it themselves.
struct Running : testing_support::Service {
  explicit Running(const config::Config& record, std::map<std::string, std::string> env = {})
      : Service(record, std::move(env)) {
    MayEnd();
  }
  Reply GetConfig(const std::string& token) {
    return Fetch("127.0.0.1", port(), "GET", "/api/v1/config/getConfig", {{"Token", token}});
  }
};

// Both layers must agree: the HTTP status and the `code` field inside the JSON body. Tests use the
// negated form to show that a token is refused, so an HTTP 200 alone must not count as success.
bool Authorised(const Reply& r) { return r.status == 200 && r.body.find("\"code\":200") != std::string::npos; }

// --- command line ----------------------------------------------------------------------

TEST(CommandLineBinary, VersionHelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected at the start of standard output
    std::string err;  // expected within standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "order-notifier 1.", ""},
      {{"--help"}, 0, "Usage:\n", ""},
      {{"--bogus"}, 2, "", "order-notifier: unknown option \"--bogus\"\nUsage:\n"},
      {{"run"}, 2, "", "unknown command \"run\""},
      {{"set-password", "abcdef"}, 2, "", "unexpected argument \"abcdef\""},
  };
  for (const auto& c : cases) {
    // A new folder for each case lets the last check prove that this very command line created no
    // config.yaml.
    TempDir dir;
    std::vector<std::string> argv{testing_support::BinaryPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, dir.path());
    EXPECT_EQ(c.status, child.Wait(10s)) << c.args[0];
    // An empty `out` matches any output, because every string starts with the empty string. The
    // usage errors are therefore held to an empty standard output by the separate check for status
    // 2.
    EXPECT_TRUE(child.Stdout().starts_with(c.out)) << c.args[0] << ": " << child.Stdout();
    if (!c.err.empty()) {
      EXPECT_NE(std::string::npos, child.Stderr().find(c.err)) << child.Stderr();
    }
    if (c.status == 2) {
      EXPECT_EQ("", child.Stdout()) << c.args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("config.yaml"))) << c.args[0] << ": nothing may start";
  }
}

// Runs `order-notifier set-password` in `dir` under /bin/sh with `redirect` supplying
// its standard input ("printf 'x\\n' |", "< /dev/null", ...).
std::optional<int> SetPassword(const TempDir& dir, const std::string& redirect, std::string* out = nullptr) {
  const std::string bin = "'" + testing_support::BinaryPath() + "' set-password";
  // A redirect ending in `|` goes before the binary, any other goes after it: `printf 'x\n' |`
  // becomes `printf 'x\n' | '<binary>' set-password`, and `< /dev/null` becomes `'<binary>'
  // set-password < /dev/null`. In the pipe the binary stands last, so the shell's exit status is
  // still the binary's.
  std::string line = redirect.ends_with("|") ? redirect + " " + bin : bin + " " + redirect;
  Child child({"/bin/sh", "-c", line}, dir.path());
  auto status = child.Wait(15s);
  // Both streams are joined so that a caller can look for a message, or for a leaked password,
  // without knowing which stream carries it.
  if (out) *out = child.Stdout() + child.Stderr();
  return status;
}

TEST(SetPasswordBinary, StoresTheHashOfOneLineAndRefusesBadInputLeavingTheFileAlone) {
  struct Case {
    const char* name;
    std::string redirect;
    int status;
    std::optional<std::string> stored_password;  // nullopt: the file must be unchanged
  };
  // The doubled backslashes leave `\n` and `\r` for the shell's printf to turn into control
  // characters. `< /dev/null` gives an open input that ends at once, while `<&-` starts the
  // program with no standard input, so its read fails instead of reaching an end.
  const std::vector<Case> cases = {
      {"a line", "printf 'new-secret\\n' |", 0, "new-secret"},
      {"without a line end", "printf 'new-secret' |", 0, "new-secret"},
      {"with CR LF", "printf 'new-secret\\r\\n' |", 0, "new-secret"},
      {"only the first line counts", "printf 'first-line\\nsecond\\n' |", 0, "first-line"},
      {"short", "printf 'abcde\\n' |", 1, std::nullopt},
      {"empty", "printf '\\n' |", 1, std::nullopt},
      {"end of input at once", "< /dev/null", 1, std::nullopt},
      {"closed standard input", "<&-", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    config::Config record = BaseConfig();
    const std::string before = config::EncodeYaml(record);
    WriteFile(dir.File("config.yaml"), before);
    std::string out;
    // SetPassword returns an optional, and an empty one equals no int, so a run that yields no
    // exit status fails here as well.
    EXPECT_EQ(c.status, SetPassword(dir, c.redirect, &out)) << c.name << ": " << out;
    std::string after = ReadFile(dir.File("config.yaml"));
    if (!c.stored_password) {
      EXPECT_EQ(before, after) << c.name;
      EXPECT_NE(std::string::npos, out.find("nothing was changed")) << c.name << ": " << out;
      continue;
    }
    // The expected file is the original record with one field replaced and encoded again.
    // Comparing whole files catches any other setting that set-password might drop, add or
    // reformat.
    record.admin.password = handlers::PasswordHash(*c.stored_password);
    EXPECT_EQ(config::EncodeYaml(record), after) << c.name << ": only the password changes";
    EXPECT_NE(std::string::npos, out.find("systemctl reload order-notifier")) << c.name << ": " << out;
    EXPECT_EQ(std::string::npos, out.find(*c.stored_password)) << c.name << ": the password is never shown";
  }
}

// Runs set-password on a terminal of its own, typing each of `typed` after a prompt;
// returns the exit status and everything the terminal showed.
std::pair<std::optional<int>, std::string> OnTerminal(const TempDir& dir, const std::vector<std::string>& typed) {
  // forkpty gives the child a new terminal as its standard input, output and error. The parent
  // holds the master end, where it reads what the program prints and also whatever the terminal
  // itself echoes, which is how a password typed with echo on would show up.
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    // The forked child leaves only through exec or `_exit`. A plain `exit` would run the test
    // process's exit handlers and flush its copied output buffers a second time.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::execl(testing_support::BinaryPath().c_str(), "order-notifier", "set-password", nullptr);
    ::_exit(127);
  }
  std::string shown;
  // Appends to `shown` until `text` occurs anywhere in it, ten seconds pass or the read fails. It
  // does not report which of these happened: the caller carries on, and the test's assertions on
  // the status and the text find the difference.
  auto read_until = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      // A poll of 100 ms instead of a blocking read brings the loop back to its deadline even when
      // the program prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
  };
  // There is one prompt for each typed line, matched by index, so `typed` may hold at most two
  // entries.
  const std::vector<std::string> prompts = {"New console password: ", "Repeat it: "};
  for (size_t i = 0; i < typed.size(); ++i) {
    // Typing waits for the prompt because input sent too early could arrive while the terminal
    // still echoes, and the password would then appear in `shown`.
    read_until(prompts[i]);
    std::string line = typed[i] + "\n";
    if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  // A terminal by default sends each line end as CR LF, so two bare line feeds in a row are not
  // expected. The wait normally ends when the read fails because the program has closed its side.
  read_until("\n\n");  // what follows, until the program ends (EIO)
  int status = 0;
  std::optional<int> result;
  // Polls for up to 500 × 20 ms, about 10 s. An end by signal is reported as 128, which matches
  // none of the expected statuses.
  for (int i = 0; i < 500 && !result; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    else std::this_thread::sleep_for(20ms);
  }
  // A program that is still running is killed and then reaped, so that it outlives neither the
  // test nor stays behind as a zombie. `result` remains empty, which the caller sees as a failure.
  if (!result) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  ::close(master);
  return {result, shown};
}

TEST(SetPasswordBinary, ReadsTwiceWithoutEchoFromATerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    int status;
  };
  const std::vector<Case> cases = {{"twice the same", {"tty-secret", "tty-secret"}, 0},
                                   {"two different", {"tty-secret", "other-secret"}, 1}};
  for (const auto& c : cases) {
    TempDir dir;
    config::Config record = BaseConfig();
    WriteFile(dir.File("config.yaml"), config::EncodeYaml(record));
    auto [status, shown] = OnTerminal(dir, c.typed);
    EXPECT_EQ(c.status, status) << c.name << ": " << shown;
    EXPECT_NE(std::string::npos, shown.find("Repeat it: ")) << shown;
    // Both typed passwords contain "secret", so this one search covers the first and the second
    // entry in either case.
    EXPECT_EQ(std::string::npos, shown.find("secret")) << c.name << ": echoed\n" << shown;
    config::Config stored;
    // DecodeYaml's result tests true on an error, hence ASSERT_FALSE for a file that must be
    // readable.
    ASSERT_FALSE(config::DecodeYaml(ReadFile(dir.File("config.yaml")), stored));
    // When the two entries differ, the hash from BaseConfig must still be in the file.
    EXPECT_EQ(c.status == 0 ? Token("tty-secret") : Token(), stored.admin.password) << c.name;
  }
}

TEST(SetPasswordBinary, AFreshFolderGetsTheDefaultsWithThePassword) {
  TempDir dir;
  EXPECT_EQ(0, SetPassword(dir, "printf 'first-password\\n' |"));
  config::Config expected;
  config::ApplyDefaults(expected);
  expected.admin.password = Token("first-password");
  EXPECT_EQ(config::EncodeYaml(expected), ReadFile(dir.File("config.yaml")));
}

// --- start-up hint ------------------------------------------------------------------------

TEST(StartUpHint, OnlyWhileThePasswordIsTheInitialOne) {
  config::Config initial = BaseConfig();
  initial.admin.password = std::string(config::kInitialPasswordHash);
  Running with(initial);
  // The test relies on the hint being printed before this start-up line. Waiting for the line
  // first gives the second half its meaning: a count of zero then says the hint was left out, not
  // that it has yet to come.
  ASSERT_TRUE(with.WaitCount("缓存清理线程启动", 1));
  EXPECT_EQ(1u, with.Count("set yours with `order-notifier set-password`\n")) << with.child().Stdout();

  Running without(BaseConfig());
  ASSERT_TRUE(without.WaitCount("缓存清理线程启动", 1));
  EXPECT_EQ(0u, without.Count("set-password")) << without.child().Stdout();
}

// --- SIGHUP ---------------------------------------------------------------------------------

TEST(Reload, ABrokenFileIsOneLineAndTheRunningSettingsStay) {
  Running svc(BaseConfig());
  // Four kinds of fault: a list left open, another one where the password belongs, a word where
  // `sleep` takes a number, and the key `port` given twice in one block.
  const std::vector<std::string> broken = {"server: [\n", "admin:\n    password: [a\n",
                                           "notify:\n    sleep: soon\n", "server:\n    port: 1\n    port: 2\n"};
  // Output accumulates over the life of the service, so `n` is the total of reports expected so
  // far. The fourth broken file must bring the count to 4, and the removed file after it to 5.
  size_t n = 0;
  for (const auto& text : broken) {
    WriteFile(svc.dir().File("config.yaml"), text);
    svc.Signal(SIGHUP);
    ++n;
    ASSERT_TRUE(svc.WaitCount("Error reloading config file: ", n)) << svc.child().Stdout();
    EXPECT_TRUE(svc.child().Running());
    // The token from the start must still be accepted after each failed reload, which shows that
    // the old settings are in use and not merely that the process survived.
    EXPECT_TRUE(Authorised(svc.GetConfig(Token()))) << text;
  }
  std::remove(svc.dir().File("config.yaml").c_str());
  svc.Signal(SIGHUP);
  ASSERT_TRUE(svc.WaitCount("Error reloading config file: ", n + 1));
  EXPECT_TRUE(Authorised(svc.GetConfig(Token())));
  EXPECT_FALSE(std::filesystem::exists(svc.dir().File("config.yaml"))) << "a reload writes nothing";
  // Each report is one line of its own.
  std::string out = svc.child().Stdout();
  // Starting again at `at + 1` moves the search past the match just found. Each hit is cut at its
  // own line end, so the closing note must stand on the same line as the error.
  for (size_t at = out.find("Error reloading"); at != std::string::npos; at = out.find("Error reloading", at + 1)) {
    size_t end = out.find('\n', at);
    EXPECT_NE(std::string::npos, out.substr(at, end - at).find("(the running settings are kept)"));
  }
  EXPECT_EQ(0u, svc.Count("Config file reloaded"));
}

TEST(Reload, HandEditsTakeEffect) {
  config::Config record = BaseConfig();
  // Notifications start switched off, and the count of zero below confirms it. The running message
  // that follows the reload can then only come from the edited file.
  record.notify.sys_open = false;
  record.notify.sleep = 1;
  Running svc(record);
  ASSERT_TRUE(svc.WaitCount("缓存清理线程启动", 1));
  EXPECT_EQ(0u, svc.Count("Orvane订单通知助手运行中"));

  record.admin.password = Token("edited-by-hand");
  record.notify.sys_open = true;
  WriteFile(svc.dir().File("config.yaml"), config::EncodeYaml(record));
  svc.Signal(SIGHUP);
  ASSERT_TRUE(svc.WaitCount("Config file reloaded", 1)) << svc.child().Stdout();
  EXPECT_TRUE(Authorised(svc.GetConfig(Token("edited-by-hand"))));
  // The old token must fail too; checking the new one alone would miss a reload that accepts both.
  EXPECT_FALSE(Authorised(svc.GetConfig(Token())));
  EXPECT_TRUE(svc.WaitCount("Orvane订单通知助手运行中", 1)) << "notifications switched on by the edit";

  // The start-up rules: a key left out is what a fresh start would give, not the old value.
  WriteFile(svc.dir().File("config.yaml"), "server:\n    port: " + std::to_string(svc.port()) + "\n");
  svc.Signal(SIGHUP);
  ASSERT_TRUE(svc.WaitCount("Config file reloaded", 2));
  EXPECT_FALSE(Authorised(svc.GetConfig(Token("edited-by-hand")))) << "no password: nobody logs in";
}

TEST(Reload, AChangedDatabaseBlockReopensThePool) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = BaseConfig();
  Running svc(record);
  // The service starts with the refusing database, so this 503 is the baseline that makes the 200
  // after the reload attributable to the new database block.
  ASSERT_EQ(503, Fetch("127.0.0.1", svc.port(), "GET", "/healthz").status);
  record.database = shop.DatabaseConfig();
  WriteFile(svc.dir().File("config.yaml"), config::EncodeYaml(record));
  svc.Signal(SIGHUP);
  ASSERT_TRUE(svc.WaitCount("数据库连接池初始化成功", 1)) << svc.child().Stdout();
  Reply health = Fetch("127.0.0.1", svc.port(), "GET", "/healthz");
  EXPECT_EQ(200, health.status) << health.body;
  EXPECT_EQ("ok", health.body);
}

// --- SIGTERM and SIGINT ----------------------------------------------------------------------

TEST(Stop, TermAndIntEndTheServiceWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    Running svc(BaseConfig());
    ASSERT_TRUE(svc.WaitCount("缓存清理线程启动", 1));
    // A kept-alive connection waiting for its next request does not hold the stop.
    net::io_context io;
    tcp::socket idle(io);
    idle.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(svc.port())});
    svc.Signal(signal);
    EXPECT_EQ(0, svc.child().Wait(15s)) << signal;
    EXPECT_EQ(1u, svc.Count(signal == SIGINT ? "Received SIGINT, stopping\n" : "Received SIGTERM, stopping\n"))
        << svc.child().Stdout();
    EXPECT_EQ(std::string::npos, svc.child().Stdout().find("Stopped waiting")) << "nothing was under way";
  }
}

TEST(Stop, StoresUnderWayEndWholeAndTheFileStaysReadable) {
  Running svc(BaseConfig());
  // This reads the settings back from the file as the started service has it, before any client
  // writes. Only the email section may differ at the end.
  const config::Config before = [&] {
    config::Config c;
    config::DecodeYaml(ReadFile(svc.dir().File("config.yaml")), c);
    return c;
  }();
  std::atomic<int> stored{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; everything else
    // is shared by reference and outlives the join.
    clients.emplace_back([&, i] {
      // A connection cut off by the stop may throw here, and an exception leaving a thread's
      // function would terminate the whole test program.
      try {
        // Each user name carries its client's number, and the 20000-character password makes every
        // store large, so that a write cut short would be visible in the size check below.
        std::string body = R"({"host":"smtp.example.com","port":465,"username":"user)" + std::to_string(i) +
                           R"(","password":")" + std::string(20000, 'p') + R"(","from":"f@example.com"})";
        Reply r = Fetch("127.0.0.1", svc.port(), "POST", "/api/v1/config/saveEmailKey",
                        {{"Token", Token()}, {"Content-Type", "application/json"}}, body);
        if (Authorised(r)) ++stored;
      } catch (const std::exception&) {
        // refused or cut by the stop
      }
    });
    // The signal goes out once nine of the sixteen clients have been started. Stores may then be
    // in any state: answered, under way, or not yet connected.
    if (i == 8) svc.Signal(SIGTERM);
  }
  // The joins come before `stored` is read, so its value is final, and before the locals captured
  // by reference go away.
  for (auto& t : clients) t.join();
  EXPECT_EQ(0, svc.child().Wait(15s));
  config::Config after;
  ASSERT_FALSE(config::DecodeYaml(ReadFile(svc.dir().File("config.yaml")), after)) << "a half-written file";
  EXPECT_EQ(before.admin, after.admin);
  EXPECT_EQ(before.notify, after.notify);
  EXPECT_EQ(before.database, after.database);
  // The stop may win against every client, so the file is checked for a stored user name only if
  // at least one store was answered with success.
  if (stored > 0) {
    EXPECT_TRUE(after.email.username.starts_with("user")) << "an answered store is in the file";
  }
  // Empty means that no store reached the file; otherwise the password must have its full 20000
  // characters.
  EXPECT_TRUE(after.email.password.empty() || after.email.password.size() == 20000) << "a store cut in half";
  // The notification journal lives beside the file; anything else is a temporary left behind.
  for (const auto& entry : std::filesystem::directory_iterator(svc.dir().path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "config.yaml" || name.starts_with("order-notifier.db")) << name << ": a temporary file left behind";
  }
}

// An SMTP server that takes a message and holds its final reply until released.
class HeldSmtp {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so `port()` is valid and a client can connect even before Serve reaches
  // its accept. The thread is started in the body, not in the initialiser list, because Serve uses
  // members declared after `thread_`, which are constructed only by then.
  HeldSmtp() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldSmtp() {
    // The release must come before the join: if Serve is waiting on the promise, the join would
    // otherwise never return.
    Release();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  bool WaitForData(std::chrono::milliseconds limit) {
    return testing_support::WaitFor([&] { return got_data_.load(); }, limit);
  }
  void Release() {
    std::lock_guard lock(mutex_);
    // Setting a promise twice throws, and Release runs twice when a test calls it and the
    // destructor follows. The flag makes the second call do nothing, and the mutex covers calls
    // from different threads.
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }
  bool Delivered() const { return delivered_; }

 private:
  void Serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    // `say` and `read_line` share `ec` with the loop, so a failed write or read ends the
    // conversation at the next check.
    auto say = [&](const std::string& line) { net::write(s, net::buffer(line + "\r\n"), ec); };
    net::streambuf buf;
    // Bytes received beyond the first line stay in `buf` for the next call. getline removes the
    // line feed but leaves the carriage return, so the line that ends a message arrives as ".\r".
    // After a read error the answer is "QUIT", which takes the command loop to its exit.
    auto read_line = [&]() -> std::string {
      net::read_until(s, buf, "\r\n", ec);
      if (ec) return "QUIT";
      std::istream in(&buf);
      std::string line;
      std::getline(in, line);
      return line;
    };
    say("220 held ESMTP");
    for (;;) {
      std::string line = read_line();
      if (line.starts_with("EHLO") || line.starts_with("HELO")) say("250 held");
      else if (line.starts_with("MAIL") || line.starts_with("RCPT")) say("250 ok");
      else if (line.starts_with("DATA")) {
        say("354 go on");
        // Skips the message text up to the lone dot. The test of `ec` ends the loop when the
        // client disconnects before sending it.
        while (!ec && read_line() != ".\r") {
        }
        // Set only after the message has been read, so a true WaitForData means the client has
        // nothing left to do but await the final reply.
        got_data_ = true;
        // get_future may be called only once for a promise, so one HeldSmtp holds one message.
        release_.get_future().wait();
        say("250 queued");
        delivered_ = !ec;
      } else if (line.starts_with("QUIT")) {
        say("221 bye");
        return;
      } else {
        say("250 ok");
      }
      if (ec) return;
    }
  }

  // Nothing runs this context: Serve makes only blocking calls on its own thread. It is declared
  // before the acceptor, which needs it for its whole life.
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::promise<void> release_;
  bool released_ = false;
  std::atomic<bool> got_data_{false};
  std::atomic<bool> delivered_{false};
};

TEST(Stop, AMailUnderWayIsFinishedAndNewConnectionsAreRefused) {
  HeldSmtp smtp;
  Running svc(BaseConfig());
  const std::string body = R"({"host":"127.0.0.1","port":)" + std::to_string(smtp.port()) +
                           R"(,"username":"u","password":"p","from":"owner@example.com"})";
  // The request is answered only after the SMTP server lets go, so it needs a thread of its own
  // while the test sends the signal and looks at the service.
  auto answer = std::async(std::launch::async, [&] {
    return Fetch("127.0.0.1", svc.port(), "POST", "/api/v1/config/testEmail",
                 {{"Token", Token()}, {"Content-Type", "application/json"}}, body);
  });
  ASSERT_TRUE(smtp.WaitForData(15s)) << svc.child().Stdout();
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitCount("Received SIGTERM, stopping", 1));
  // Polled, because the listening port may close a little after the log line. The mail is still
  // held here, so the next check can show that the process waits for it.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !Accepts(svc.port()); }, 5s)) << "still accepting";
  EXPECT_TRUE(svc.child().Running()) << "ended with a mail under way";
  // This must come before `answer.get()`, which would otherwise wait for a reply that nothing
  // sends.
  smtp.Release();
  Reply r = answer.get();
  EXPECT_TRUE(Authorised(r)) << r.body;
  EXPECT_TRUE(smtp.Delivered());
  EXPECT_EQ(0, svc.child().Wait(15s));
}

// The shop's `order` table locked by another session: every pass's query waits on it,
// as on a database that stalls.
class LockedOrders {
 public:
  // A WRITE lock keeps other sessions from reading the table as well as changing it, and it
  // belongs to the session behind `shop`. That object must therefore outlive this one; declaring
  // the lock after it gives the right order of destruction. The backticks are needed because
  // `order` is a reserved word in SQL.
  explicit LockedOrders(testing_support::ShopDb& shop) : shop_(shop) { shop_.Exec("LOCK TABLES `order` WRITE"); }
  ~LockedOrders() { shop_.Exec("UNLOCK TABLES"); }

 private:
  testing_support::ShopDb& shop_;
};

TEST(Stop, APassHangingOnTheDatabaseDoesNotHoldTheStopBeyondItsBound) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  LockedOrders locked(shop);
  config::Config record = BaseConfig();
  record.database = shop.DatabaseConfig();
  record.notify.sys_open = true;
  record.notify.sleep = 1;
  Running svc(record);
  ASSERT_TRUE(svc.WaitCount("Orvane订单通知助手运行中", 1));
  Reply metrics = Fetch("127.0.0.1", svc.port(), "GET", "/metrics");
  EXPECT_NE(std::string::npos, metrics.body.find("order_notifier_pass_running 1\n")) << metrics.body;
  // A console request reading the same table waits on the lock as well.
  auto preview = std::async(std::launch::async, [&] {
    return Fetch("127.0.0.1", svc.port(), "POST", "/api/v1/config/previewMail",
                 {{"Token", Token()}, {"Content-Type", "application/json"}}, "{}");
  });
  // A timeout is the wanted result: after a second without an answer, the preview counts as
  // blocked, so two kinds of work are under way when the signal arrives.
  ASSERT_EQ(std::future_status::timeout, preview.wait_for(1s)) << "the preview did not wait on the lock";
  svc.Signal(SIGTERM);
  // The bound is 10 s; the pass and the request would wait on the lock for a year. Past
  // the bound both are cut short, and the service is taken down in order.
  EXPECT_EQ(0, svc.child().Wait(20s)) << svc.child().Stdout();
  EXPECT_EQ(1u, svc.Count("Stopped waiting for the work under way after 10 s\n")) << svc.child().Stdout();
  EXPECT_FALSE(preview.get().answered) << "the request's connection was closed unanswered";
}

// --- monitoring -------------------------------------------------------------------------------

TEST(Monitoring, OpenToThisHostOverBothFamiliesAndPromtoolAcceptsTheMetrics) {
  Running svc(BaseConfig());
  // An answered page puts the status 200 series into the metrics before they are read; the search
  // for that label below depends on it.
  ASSERT_EQ(200, Fetch("127.0.0.1", svc.port(), "GET", "/login").status);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    Reply metrics = Fetch(host, svc.port(), "GET", "/metrics");
    ASSERT_EQ(200, metrics.status) << host;
    EXPECT_NE(std::string::npos, metrics.body.find("order_notifier_http_requests_total{status=\"200\"} "));
    EXPECT_NE(std::string::npos, metrics.body.find("order_notifier_database_up 0\n"));
    TempDir tmp;
    WriteFile(tmp.File("m.txt"), metrics.body);
    // promtool must be on the PATH: when the shell cannot find a command its status is not zero,
    // and the check fails just as it does for metrics that promtool rejects.
    EXPECT_EQ(0, std::system(("promtool check metrics < '" + tmp.File("m.txt") + "'").c_str())) << metrics.body;

    Reply health = Fetch(host, svc.port(), "GET", "/healthz");
    EXPECT_EQ(503, health.status) << host;
    EXPECT_TRUE(health.body.starts_with("database: ")) << health.body;
  }
}

TEST(Monitoring, HealthyWithADatabaseAndNotificationsOff) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = BaseConfig();
  record.database = shop.DatabaseConfig();
  Running svc(record);
  Reply health = Fetch("127.0.0.1", svc.port(), "GET", "/healthz");
  EXPECT_EQ(200, health.status) << health.body;
  EXPECT_EQ("ok", health.body);
  EXPECT_NE(std::string::npos,
            Fetch("127.0.0.1", svc.port(), "GET", "/metrics").body.find("order_notifier_database_up 1\n"));
}

// --- systemd notifications ----------------------------------------------------------------------

// A datagram socket standing in for the service manager's notification socket.
class FakeManager {
 public:
  // The socket is bound in the constructor, before a test starts the binary, so messages sent
  // early wait in the queue.
  FakeManager() {
    path_ = dir_.File("notify");
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~FakeManager() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, or nullopt after `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A limit
    // of zero must not be passed, since a zero SO_RCVTIMEO means waiting without end.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    // A datagram socket keeps message boundaries, so one recv returns one notification and never
    // two run together.
    return std::string(buf, static_cast<size_t>(n));
  }
  // Waits for a message that starts with `prefix`, passing over others.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The cast cuts off fractions: with 0.4 ms left it gives 0, which Next would take as no
      // timeout at all. The added millisecond keeps the limit above zero.
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) + 1ms);
      if (m && m->starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Systemd, ReadyWhenListeningWatchdogFedReloadAndStopAnnounced) {
  FakeManager manager;
  config::Config record = BaseConfig();
  TempDir dir;
  WriteFile(dir.File("config.yaml"), config::EncodeYaml(record));
  Child child({testing_support::BinaryPath()}, dir.path(),
              {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "400000"}});
  auto first = manager.Next(20s);
  ASSERT_TRUE(first) << child.Stdout() << child.Stderr();
  EXPECT_EQ("READY=1", *first) << "READY comes first";
  // This connects straight after READY=1, without retrying, so a message sent before the port
  // listens would be caught.
  EXPECT_TRUE(Accepts(record.server.port)) << "READY before the port listens";
  int fed = 0;
  // WATCHDOG_USEC is in microseconds, so the interval is 0.4 s. Ten receives of up to 2 s each
  // leave room for other messages among the four feeds.
  for (int i = 0; i < 10 && fed < 4; ++i) {
    auto m = manager.Next(2s);
    if (m && *m == "WATCHDOG=1") ++fed;
  }
  EXPECT_EQ(4, fed);
  ::kill(child.pid(), SIGHUP);
  EXPECT_TRUE(manager.WaitFor("RELOADING=1\nMONOTONIC_USEC=", 10s));
  // WaitFor consumes what it reads, so the READY=1 from start-up is long gone and this one must
  // have been sent after RELOADING=1.
  EXPECT_TRUE(manager.WaitFor("READY=1", 10s));
  ::kill(child.pid(), SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 10s));
  EXPECT_EQ(0, child.Wait(15s));
}

TEST(Systemd, AWedgedPassStopsTheWatchdogFeeding) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  FakeManager manager;
  config::Config record = BaseConfig();
  record.database = shop.DatabaseConfig();
  record.notify.sleep = 1;
  TempDir dir;
  WriteFile(dir.File("config.yaml"), config::EncodeYaml(record));
  Child child({testing_support::BinaryPath()}, dir.path(),
              {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "600000"}});
  // A first feed shows that the watchdog works with this database before the lock is taken;
  // without it the silence checked later would prove nothing.
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 20s)) << child.Stdout() << child.Stderr();
  // Notifications switched on while the orders table is locked: the first pass hangs.
  LockedOrders locked(shop);
  record.notify.sys_open = true;
  WriteFile(dir.File("config.yaml"), config::EncodeYaml(record));
  ::kill(child.pid(), SIGHUP);
  ASSERT_TRUE(child.WaitForStdout("the watchdog is no longer fed", 20s)) << child.Stdout();
  // Whatever was queued before the line; then silence while the pass hangs.
  while (manager.Next(50ms)) {
  }
  // With an interval of 0.6 s, 1500 ms spans two and a half of them, long enough for a feed to
  // show up if the service were still sending.
  auto m = manager.Next(1500ms);
  EXPECT_FALSE(m && *m == "WATCHDOG=1") << "fed while a pass is wedged";
  // The table is still locked, so an orderly stop would first wait for the hanging pass. Killing
  // the child ends the test without that delay.
  child.Kill();
  child.Wait(5s);
}

}  // namespace
