#pragma once
// A stand-in HTTP peer on loopback for the S3 client's tests: it reads each request (head and
// Content-Length body), records its request line, and writes what the responder gives for it
// (nothing when that is empty: a peer that never answers). Each connection is served by a
// thread of its own until the client closes it, 10 s pass in silence, or the peer stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "objstore/s3_settings.h"

namespace vantrel::objstore {

class StandInPeer {
 public:
  // The answer to a request, from its request line ("PUT /grids/k?x=1 HTTP/1.1").
  using Responder = std::function<std::string(const std::string& request_line)>;

  explicit StandInPeer(Responder responder) : responder_(std::move(responder)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Always the same answer.
  explicit StandInPeer(const std::string& answer)
      : StandInPeer([answer](const std::string&) { return answer; }) {}
  ~StandInPeer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  StandInPeer(const StandInPeer&) = delete;
  StandInPeer& operator=(const StandInPeer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Settings that reach this peer, path-style over http, with a 1 s stall bound.
  S3Settings Settings() const {
    S3Settings settings;
    settings.scheme = "http";
    settings.host = "127.0.0.1:" + std::to_string(port_);
    settings.virtual_hosting = false;
    settings.access_key_id = "AKID";
    settings.secret_access_key = "secret";
    settings.stall_timeout_s = 1;
    return settings;
  }

  // An answer with `status`, its reason left generic, an optional ETag and `body`.
  static std::string Answer(int status, const std::string& body = "",
                            const std::string& etag = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" +
           (etag.empty() ? "" : "ETag: \"" + etag + "\"\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  void Serve() {
    std::vector<std::thread> connections;
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      ++connections_;
      connections.emplace_back([this, fd] { Converse(fd); });
    }
    for (std::thread& connection : connections) connection.join();
  }

  void Converse(int fd) {
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string pending;
    char buffer[65536];
    while (!stopping_) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = pending.substr(0, end);
        const std::size_t body = BodyLength(head);
        if (pending.size() >= end + 4 + body) {
          pending.erase(0, end + 4 + body);
          const std::string line = head.substr(0, head.find("\r\n"));
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(line);
          }
          const std::string answer = responder_(line);
          if (!answer.empty() && write(fd, answer.data(), answer.size()) < 0) break;
          continue;
        }
      }
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
  }

  static std::size_t BodyLength(const std::string& head) {
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      const std::size_t at = head.find(name);
      if (at != std::string::npos) return std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    return 0;
  }

  Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vantrel::objstore
