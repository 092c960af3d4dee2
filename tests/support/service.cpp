// The real service binary in a folder of its own.
#include "service.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "handlers/handlers.hpp"
#include "utils/net.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// Runs the service binary as a child process in a temporary folder and talks to it over HTTP on
// its console port. The constructor writes config.yaml, starts the child and polls the port until
// a connection succeeds, so it must finish before requests make sense. Later calls watch the same
// child through its port, its captured output and its config file.
config::Config ConsoleRecord() {
  config::Config c;
  config::ApplyDefaults(c);
  c.admin.password = handlers::PasswordHash(kPassword);
  return c;
}

config::Config TestConfig() {
  config::Config c = ConsoleRecord();
  c.server.port = FreePort();
  c.database = {"127.0.0.1:1", "nobody", "nothing", "shop", 0, 0};
  c.email = {"smtp.example.com", 465, "mailer", "mail-secret", "mailer@example.com"};
  return c;
}

Service::Service(const config::Config& record, std::map<std::string, std::string> env,
                 const std::function<void(const std::string& dir)>& prepare, std::vector<std::string> launcher)
    : port_(record.server.port) {
  WriteFile(dir_.File("config.yaml"), config::EncodeYaml(record));
  // Runs after config.yaml is written and before the child starts, so it can still change that
  // file.
  if (prepare) prepare(dir_.path());
  launcher.push_back(BinaryPath());
  child_ = std::make_unique<Child>(std::move(launcher), dir_.path(), std::move(env));
  // A child that has exited also ends the wait, so a failed start is reported at once, not after
  // 20 seconds; the check below tells the two outcomes apart.
  bool up = WaitFor(
      [&] {
        if (!child_->Running()) return true;
        net::io_context io;
        net::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
        return !ec;
      },
      20s);
  if (!up || !child_->Running())
    throw std::runtime_error("the service did not start: " + child_->Stdout() + child_->Stderr());
}

Service::~Service() {
  if (may_end_) return;
  // EXPECT_TRUE records the failure without throwing out of a destructor.
  EXPECT_TRUE(child_->Running()) << "the service ended:\n" << child_->Stdout() << child_->Stderr();
}

Reply Service::Post(const std::string& path, const std::string& body, std::optional<std::string> token) {
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  if (token) headers["Token"] = *token;
  return Fetch(port_, {"POST", path, headers, body});
}

Reply Service::Get(const std::string& path, std::optional<std::string> token) {
  std::map<std::string, std::string> headers;
  if (token) headers["Token"] = *token;
  return Fetch(port_, {"GET", path, headers, ""});
}

std::string Service::Token() { return handlers::PasswordHash(kPassword); }

std::string Service::File() const { return ReadFile(dir_.File("config.yaml")); }

config::Config Service::Stored() const {
  config::Config c;
  if (auto error = config::DecodeYaml(File(), c)) ADD_FAILURE() << "config.yaml: " << *error;
  return c;
}

size_t Service::Count(const std::string& text) const { return Occurrences(child_->Stdout(), text); }

bool Service::WaitCount(const std::string& text, size_t n, std::chrono::milliseconds limit) const {
  // At least `n` is enough, since the output may gain further occurrences between two polls.
  return WaitFor([&] { return Count(text) >= n; }, limit);
}

void Service::Signal(int signal) { ::kill(child_->pid(), signal); }

std::string Service::InstanceId() const {
  const std::string out = child_->Stdout();
  const std::string prefix = "Instance id: ";
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  // The id ends at the next space: "Instance id: ab12 x" gives "ab12". Without a space the rest of
  // the output is taken.
  return out.substr(from, out.find(' ', from) - from);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes behind each match, so "aa" occurs twice in "aaaa", at 0 and 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string Answer(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\",\"data\":null}";
}

}  // namespace testing_support
