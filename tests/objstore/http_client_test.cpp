// The libcurl client against stand-in HTTP peers on loopback: requests one after another share
// one kept-alive connection, a peer that never answers is given up within the stall bound, and
// the store refuses the empty key before anything is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "objstore/http_client.h"
#include "objstore/s3_store.h"

namespace vantrel::objstore {
namespace {

// A loopback listener answering each request it reads on a connection with `answer` (or with
// nothing, when `answer` is empty), until stopped. Counts the connections it accepted.
class StandInPeer {
 public:
  explicit StandInPeer(std::string answer) : answer_(std::move(answer)) {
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
  ~StandInPeer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    std::vector<std::thread> connections;
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      ++connections_;
      connections.emplace_back([this, fd] { Answer(fd); });
    }
    for (std::thread& connection : connections) connection.join();
  }

  // Reads requests (headers only: the tests send no bodies) and answers each; ends when the
  // client closes, or after 10 s of silence.
  void Answer(int fd) {
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string pending;
    char buffer[4096];
    while (!stopping_) {
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        if (!answer_.empty() && write(fd, answer_.data(), answer_.size()) < 0) break;
      }
    }
    close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

S3Settings PeerSettings(int port) {
  S3Settings settings;
  settings.scheme = "http";
  settings.host = "127.0.0.1:" + std::to_string(port);
  settings.virtual_hosting = false;
  settings.access_key_id = "AKID";
  settings.secret_access_key = "secret";
  settings.stall_timeout_s = 1;
  return settings;
}

TEST(HttpClient, KeepsOneConnectionForRequestsInTurn) {
  StandInPeer peer("HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 5\r\n\r\nhello");
  const S3Settings settings = PeerSettings(peer.port());
  HttpClient client(settings);
  const S3RequestBuilder builder(settings, "grids");
  for (int i = 0; i < 5; ++i) {
    HttpResponse response;
    std::string body;
    ASSERT_TRUE(client.Perform(builder.Make("GET", "k", {}), nullptr, &response, &body))
        << response.transport_error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.etag, "\"e1\"");
    EXPECT_EQ(body, "hello");
  }
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(client.IdleHandles(), 1u);
  client.DropIdleHandles();
  HttpResponse response;
  std::string body;
  ASSERT_TRUE(client.Perform(builder.Make("GET", "k", {}), nullptr, &response, &body));
  EXPECT_EQ(peer.connections(), 2);
}

TEST(HttpClient, GivesUpOnAPeerThatNeverAnswers) {
  StandInPeer peer("");
  const S3Settings settings = PeerSettings(peer.port());
  HttpClient client(settings);
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  std::string body;
  EXPECT_FALSE(client.Perform(S3RequestBuilder(settings, "grids").Make("GET", "k", {}), nullptr,
                              &response, &body));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.transport_error.empty());
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5.0);
}

// An empty key names the bucket itself (a PUT there would ask to create it): every call refuses
// it before anything is sent.
TEST(S3Store, RefusesTheEmptyKey) {
  StandInPeer peer("HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 0\r\n\r\n");
  S3Store store(PeerSettings(peer.port()), "grids");
  std::string body = "stale";
  ObjectInfo info;
  const StoreResult results[] = {
      store.Get("", &body),
      store.GetRange("", 0, 10, &body),
      store.Head("", &info),
      store.Put("", "x", 1, PutCondition::kAlways, ""),
      store.PutFile("", "/dev/null"),
      store.Delete(""),
      store.Copy("", "k"),
      store.Copy("k", ""),
  };
  for (const StoreResult& result : results) {
    EXPECT_EQ(result.status, StoreStatus::kError);
    EXPECT_NE(result.message.find("no object key"), std::string::npos) << result.message;
  }
  EXPECT_EQ(body, "");
  EXPECT_EQ(peer.connections(), 0);
  // The same calls with a key do reach the peer.
  EXPECT_TRUE(store.Put("k", "x", 1, PutCondition::kAlways, "").ok());
  EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
}  // namespace vantrel::objstore
