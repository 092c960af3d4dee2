// Shared test helpers.
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

// mkdtemp replaces the six X's in place, so the template goes into a writable buffer that ends
// with a NUL, and the path is read back from that buffer.
TempDir::TempDir() {
  const char* base = std::getenv("ON_TEST_TMP");
  std::string tmpl = std::string(base ? base : "/tmp") + "/t.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights off this folder, which would keep its entries from being deleted,
  // so the owner's rights come back first. Both calls report through `ec`, since a destructor must
  // not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

WorkingDir::WorkingDir(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }

WorkingDir::~WorkingDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::string ReadFile(const std::string& path) {
  // A file that can't be opened reads as "", so output polled before a child has created its file
  // counts as empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A port below the kernel's ephemeral range (32768 and up by default): a port bound to 0
// comes from that range, where every client socket of a parallel test (hundreds, in the
// connection-limit tests) also takes its local port, and one of them could take the port
// between this check and the service's listen. Ports are drawn at random, so two test
// processes rarely try the same one, and only a port that binds now is handed out.
int FreePort() {
  // The generator is shared by all threads of the process, and the lock guards it.
  static std::mutex mutex;
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> range(15000, 32767);
  std::lock_guard lock(mutex);
  for (;;) {
    const int port = range(draw);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate runs before the deadline check, so it is tried at least once, even with a zero
    // timeout, and once more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Child::Child(std::vector<std::string> argv, std::string cwd, std::map<std::string, std::string> extra_env) {
  static std::atomic<int> counter{0};
  const char* tmp = std::getenv("ON_TEST_TMP");
  // The pid keeps parallel test processes apart, and the counter keeps apart the children of one
  // process.
  std::string base = std::string(tmp ? tmp : "/tmp") + "/child" + std::to_string(::getpid()) + "_" +
                     std::to_string(counter++);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The folder changes only after the output files are open, so a relative ON_TEST_TMP still
    // resolves against the parent's folder. A relative argv[0], however, resolves against `cwd`.
    // Failures leave through _exit, which skips the exit handlers copied from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (auto& [k, v] : extra_env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (Running()) {
    // The Wait after the kill also reaps the child, so that no zombie stays behind.
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  fs::remove(out_path_, ec);
  fs::remove(err_path_, ec);
}

bool Child::Running() {
  // A child can be reaped only once, so its status is kept and later calls answer from it without
  // another waitpid.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // The result of WaitFor isn't needed: Running() fills `status_` when it reaps the child, and
  // after a timeout it is still empty.
  WaitFor([&] { return !Running(); }, timeout);
  return status_;
}

void Child::Kill(int signal) {
  // Until it is reaped, the child's pid can't be reused, so the signal can't reach an unrelated
  // process.
  if (Running()) ::kill(pid_, signal);
}

std::string Child::Stdout() const { return ReadFile(out_path_); }
std::string Child::Stderr() const { return ReadFile(err_path_); }

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

std::string BinaryPath() { return ON_BINARY_PATH; }

std::optional<TestDb> TestDbFromEnv() {
  const char* host = std::getenv("ON_TEST_DB_HOST");
  const char* port = std::getenv("ON_TEST_DB_PORT");
  // Host and port are both required; the settings below have defaults.
  if (!host || !port) return std::nullopt;
  TestDb db;
  db.host = host;
  db.port = std::atoi(port);
  const char* user = std::getenv("ON_TEST_DB_USER");
  const char* password = std::getenv("ON_TEST_DB_PASSWORD");
  const char* socket = std::getenv("ON_TEST_DB_SOCKET");
  db.user = user ? user : "root";
  db.password = password ? password : "";
  db.socket = socket ? socket : "";
  return db;
}

namespace {

// A socket bound to 127.0.0.1 at a port the kernel picks; returns the port.
int BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port was left at 0 for bind, so the one the kernel chose has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  port_ = BindLoopback(fd_);
  ::listen(fd_, backlog);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

int RefusingPort() {
  // Initialized on the first call only, so every caller gets the same port.
  static const int port = BindLoopback(::socket(AF_INET, SOCK_STREAM, 0));  // open until exit
  return port;
}

}  // namespace testing_support
