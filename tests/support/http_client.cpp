// The test client.
#include "http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "utils/net.hpp"

namespace testing_support {

namespace {

// `text` (an IPv4 or IPv6 number) and `port` as a socket address; false when it is none.
bool ToAddress(const std::string& text, int port, sockaddr_storage& out, socklen_t& size) {
  // Zeroes the whole storage first, so that the fields not set below, such as the IPv6 scope, are
  // 0.
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  // inet_pton returns 1 for a valid number only. Names are not resolved: "localhost" fails both
  // attempts and gives false.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
    return true;
  }
  return false;
}

// A bounded connect: a server whose backlog is full leaves a blocking connect waiting for
// minutes.
bool Connect(int fd, const sockaddr_storage& addr, socklen_t size, int timeout_ms) {
  // The old flags are put back at the end, because Send and the reads expect a blocking socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size);
  // EINPROGRESS means that the connect goes on in the background. The socket turns writable when
  // it ends, well or badly, and SO_ERROR then tells which; a time-out makes poll return 0 and
  // counts as failure.
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    r = ::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0
            ? 0
            : -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return r == 0;
}

}  // namespace

// A failed step leaves fd_ at -1, which connected() reports; nothing is thrown here for a bad
// address or a refused connection.
RawConnection::RawConnection(const std::string& host, int port, const std::string& source, int timeout_ms) {
  sockaddr_storage peer, local;
  socklen_t peer_size = 0, local_size = 0;
  if (!ToAddress(host, port, peer, peer_size)) return;
  fd_ = ::socket(peer.ss_family, SOCK_STREAM, 0);
  // Binding has to precede the connect to fix the source address. Port 0 lets the system pick a
  // free one.
  bool ready = fd_ >= 0 && (source.empty() || (ToAddress(source, 0, local, local_size) &&
                                               ::bind(fd_, reinterpret_cast<sockaddr*>(&local), local_size) == 0));
  if (!ready || !Connect(fd_, peer, peer_size, timeout_ms)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would end the test process.
bool RawConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Waits for readable data until `deadline`, then reads once: the byte count, 0 at EOF or
// below 0 on an error; nothing when the time ran out first.
std::optional<ssize_t> RecvBefore(int fd, char* chunk, size_t size, std::chrono::steady_clock::time_point deadline) {
  // Computed anew on each call, so many small reads share one deadline instead of each getting the
  // full time.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
  return ::recv(fd, chunk, size, 0);
}

// Waits for readable data until `deadline`; appends what came. False on EOF, error or
// time-out.
bool ReadMore(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  std::optional<ssize_t> n = RecvBefore(fd, chunk, sizeof chunk, deadline);
  if (!n || *n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(*n));
  return true;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Takes one answer off the front of pending_ and leaves any surplus there, so answers that arrive
// together are returned by successive calls. On an early return `answered` is still false, though
// status and headers may already be filled.
Reply RawConnection::Read(bool head, int timeout_ms) {
  Reply reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Interim 100 answers are skipped.
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore(fd_, pending_, deadline)) return reply;
    std::string head_text = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    // Drops the headers of a skipped interim answer, which would otherwise mix with the final
    // ones.
    reply.headers.clear();
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" gives "404".
    reply.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // When a name occurs twice, the later value replaces the earlier one.
        reply.headers[Lower(line.substr(0, colon))] = value;
      }
      pos = next + 2;
    }
    if (reply.status == 100) continue;
    break;
  }
  size_t length = 0;
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end())
    length = std::stoul(it->second);
  // An answer to HEAD, or a 304, may state a length although no body follows; waiting for it would
  // last until the time-out.
  if (head || reply.status == 304 || reply.status == 204) length = 0;
  while (pending_.size() < length)
    if (!ReadMore(fd_, pending_, deadline)) return reply;
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  reply.answered = true;
  return reply;
}

// Consumes the head only when it is a 100. Another answer stays in pending_, where the next Read
// finds it.
bool RawConnection::ReadContinue(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!ReadMore(fd_, pending_, deadline)) return false;
  if (!pending_.starts_with("HTTP/1.1 100 ")) return false;
  pending_.erase(0, end + 4);
  return true;
}

void RawConnection::ResetNow() {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, 2000);
  // Lingering with a time of zero makes close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor again, when its number may already belong to
  // another file.
  fd_ = -1;
}

void RawConnection::CloseNow() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Data that arrives meanwhile is read and thrown away, not kept in pending_, so answers still
// wanted must be read first.
bool RawConnection::ClosedWithin(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    char chunk[4096];
    std::optional<ssize_t> n = RecvBefore(fd_, chunk, sizeof chunk, deadline);
    if (!n) return false;
    if (*n <= 0) return true;
  }
}

Reply Fetch(int port, const Call& call, int timeout_ms, const std::string& source, const std::string& host) {
  RawConnection conn(host, port, source, timeout_ms);
  if (!conn.connected()) return {};
  std::string text =
      call.method + " " + call.target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : call.headers) text += name + ": " + value + "\r\n";
  // A POST with an empty body still states a length of 0.
  if (!call.body.empty() || call.method == "POST")
    text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  text += "\r\n" + call.body;
  if (!conn.Send(text)) return {};
  return conn.Read(call.method == "HEAD", timeout_ms);
}

std::optional<std::string> Gunzip(const std::string& data) {
  // Header: magic, method 8, flags; the build's copies carry no name or extra fields.
  if (data.size() < 18 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b || data[2] != 8 || data[3] != 0)
    return std::nullopt;
  beast::zlib::inflate_stream inflater;
  beast::zlib::z_params zs;
  std::string out(data.size() * 12 + 1024, '\0');
  // Skips the 10-byte header; the 8-byte trailer (checksum and size) is left out of the input and
  // not compared. Together they make the minimum of 18 bytes.
  zs.next_in = data.data() + 10;
  zs.avail_in = data.size() - 18;
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  inflater.write(zs, beast::zlib::Flush::finish, ec);
  // end_of_stream is how the inflater reports a complete stream, so it counts as success.
  if (ec && ec != beast::zlib::error::end_of_stream) return std::nullopt;
  out.resize(zs.total_out);
  return out;
}

}  // namespace testing_support
