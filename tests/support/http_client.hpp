// The tests' one HTTP/1.1 client: whole requests on a connection of their own, and raw
// connections that send bytes as given and read answers as they come, so that tests see
// exactly what the server wrote.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace testing_support {

struct Reply {
  bool answered = false;  // false: the connection ended before a whole answer came
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request to `host`:`port` on a connection of its own, with "Connection: close" and a
// Content-Length for a body or a POST, sent from `source` (another loopback address)
// when one is given. No answer (`answered` false) when a step (connect, send, read)
// fails or takes more than `timeout_ms`.
Reply Fetch(int port, const Call& call, int timeout_ms = 5000, const std::string& source = "",
            const std::string& host = "127.0.0.1");
inline Reply Get(int port, const std::string& target, std::map<std::string, std::string> headers = {}) {
  return Fetch(port, Call{"GET", target, std::move(headers), ""});
}

// A raw connection: send bytes, read an answer, see whether the server closed it.
class RawConnection {
 public:
  explicit RawConnection(int port) : RawConnection("127.0.0.1", port, "", 5000) {}
  // Connects to `host`:`port` (IPv4 or IPv6 numbers) from `source` (any local address
  // when empty), waiting at most `timeout_ms`.
  RawConnection(const std::string& host, int port, const std::string& source, int timeout_ms);
  ~RawConnection();
  bool Send(const std::string& bytes);
  // Reads one answer (skipping the body when `head`), waiting at most `timeout_ms`.
  Reply Read(bool head = false, int timeout_ms = 5000);
  // Reads an interim "100 Continue" answer; false when another answer or nothing came.
  bool ReadContinue(int timeout_ms = 5000);
  // True when the server closes the connection within `timeout_ms` (EOF or reset).
  bool ClosedWithin(int timeout_ms);
  bool connected() const { return fd_ >= 0; }
  // Closes with a reset (SO_LINGER 0) once the first answer bytes have arrived.
  void ResetNow();
  // Closes at once, without waiting for anything.
  void CloseNow();

 private:
  int fd_ = -1;
  std::string pending_;
};

// The gzip stream `data` inflated; nullopt when it is no valid gzip member.
std::optional<std::string> Gunzip(const std::string& data);

}  // namespace testing_support
