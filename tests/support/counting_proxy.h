// A loopback TCP proxy in front of a PostgreSQL server that counts, on the wire, the statements
// its clients send: every simple-query message ('Q') and every extended-protocol Execute ('E').
// Connections through it must not negotiate SSL or GSS encryption (CountedDSN turns both off).
// For tests that check how many statements an operation costs.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelnor/base/error.h"

namespace zelnor::testsupport {

class CountingProxy {
 public:
  ~CountingProxy() {
    stop_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_) t.join();
    if (listener_ >= 0) close(listener_);
  }

  // Listens on a free loopback port and relays to host:port.
  bool Start(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    std::memcpy(&server_, res->ai_addr, res->ai_addrlen);
    server_len_ = res->ai_addrlen;
    freeaddrinfo(res);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  int port() const { return port_; }
  int64_t statements() const { return statements_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int upstream = socket(server_.ss_family, SOCK_STREAM, 0);
      if (connect(upstream, reinterpret_cast<sockaddr*>(&server_), server_len_) != 0) {
        close(client);
        close(upstream);
        continue;
      }
      for (int fd : {client, upstream}) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      relays_.emplace_back([this, client, upstream] { Relay(client, upstream); });
    }
  }

  // Copies both ways until either side closes; parses what the client sends.
  void Relay(int client, int upstream) {
    std::string pending;  // client bytes not yet parsed into whole messages
    bool started = false;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
      if (stop_) break;
      bool closed = false;
      for (int side = 0; side < 2 && !closed; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fds[side].fd, buf, sizeof buf);
        if (n <= 0 || !WriteAll(side == 0 ? upstream : client, buf, static_cast<size_t>(n))) {
          closed = true;
          break;
        }
        if (side == 0) {
          pending.append(buf, static_cast<size_t>(n));
          Parse(&pending, &started);
        }
      }
      if (closed) break;
    }
    close(client);
    close(upstream);
  }

  void Parse(std::string* pending, bool* started) {
    size_t at = 0;
    for (;;) {
      const size_t header = *started ? 5 : 4;
      if (pending->size() - at < header) break;
      uint32_t length;
      std::memcpy(&length, pending->data() + at + (*started ? 1 : 0), 4);
      length = ntohl(length);
      const size_t total = (*started ? 1 : 0) + length;
      if (pending->size() - at < total) break;
      if (*started) {
        const char type = (*pending)[at];
        if (type == 'Q' || type == 'E') ++statements_;
      }
      *started = true;
      at += total;
    }
    pending->erase(0, at);
  }

  static bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = write(fd, data, n);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  sockaddr_storage server_{};
  socklen_t server_len_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> statements_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// dsn with its host and port replaced by the proxy's, and encryption turned off.
Result<std::string> CountedDSN(const std::string& dsn, const CountingProxy& proxy);
// The host and port that dsn names ("127.0.0.1" and "5432" when it names none).
Result<std::pair<std::string, std::string>> DSNHostPort(const std::string& dsn);

}  // namespace zelnor::testsupport
