// The libcurl client against stand-in HTTP peers on loopback: requests one after another share
// one kept-alive connection, a peer that never answers is given up within the stall bound, and
// the store refuses the empty key before anything is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "objstore/http_client.h"
#include "objstore/s3_store.h"
#include "tests/objstore/stand_in_peer.h"

namespace vantrel::objstore {
namespace {

TEST(HttpClient, KeepsOneConnectionForRequestsInTurn) {
  StandInPeer peer("HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 5\r\n\r\nhello");
  const S3Settings settings = peer.Settings();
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
  StandInPeer peer(std::string(""));
  const S3Settings settings = peer.Settings();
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
  S3Store store(peer.Settings(), "grids");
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
