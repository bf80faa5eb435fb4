#pragma once
// End-to-end fixture on a store root: the real server binary started on /vsis3/bkt/pre with a
// local folder standing in for the store (VTR_STORE_FOLDER), its log and version cache in
// folders of the test, spoken to through the client library. More servers on the same store can
// be started, and any request sent to any of them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "objstore/dir_store.h"
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {

class StoreServerTest : public GridServerTest {
 protected:
  static constexpr const char* kStoreRoot = "/vsis3/bkt/pre";

  // Runs before the first server starts (to lay out the store).
  virtual void BeforeStart() {}

  void SetUp() override {
    if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
      GTEST_SKIP() << "bin/corvane-server is not built yet";
    }
    m_Root = kStoreRoot;
    m_Bucket = std::make_unique<objstore::DirStore>(m_Temp.Sub("store/bkt"));
    BeforeStart();
    if (HasFatalFailure()) return;
    m_Server = StartAnother("a");
    ASSERT_TRUE(m_Server);
    m_Options.port = m_Server->port();
    m_Options.timeout_ms = 15000;
  }

  // Another server on the same store, with its own log and cache folders (named by `host`, as
  // if on another host); null (the test failed) when it does not start.
  std::unique_ptr<testing_support::ServerProcess> StartAnother(const std::string& host) {
    std::map<std::string, std::string> env = Environment();
    env["VTR_STORE_FOLDER"] = m_Temp.Sub("store");
    env["VTR_LOG_DIR"] = m_Temp.Sub("logs-" + host);
    env["VTR_STORE_CACHE"] = m_Temp.Sub("cache-" + host);
    boost::filesystem::create_directories(env["VTR_LOG_DIR"]);
    std::string error;
    auto server = testing_support::ServerProcess::Start(kStoreRoot, env, &error, m_Temp.path());
    EXPECT_TRUE(server) << error;
    return server;
  }

  std::string LogFile() const { return ReadFile(m_Temp.Sub("logs-a/kestovan_log.txt")); }

  objstore::DirStore& Bucket() { return *m_Bucket; }

  // Every object in the bucket: its size, ETag and modification time by key.
  std::map<std::string, std::string> Objects() {
    std::vector<objstore::ObjectInfo> objects;
    std::vector<std::string> prefixes;
    EXPECT_TRUE(m_Bucket->List("", "", &objects, &prefixes).ok());
    std::map<std::string, std::string> by_key;
    for (const auto& object : objects) {
      by_key[object.key] = std::to_string(object.size) + " " + object.etag + " " +
                           std::to_string(object.mtime_s);
    }
    return by_key;
  }

  std::shared_ptr<CVtrPk_GridList> List(const std::string& root) {
    auto packet = std::make_shared<CVtrPk_GridList>();
    packet->m_Root = root;
    return Ask(packet, GridList);
  }

  // Sends the next requests to `server` while in scope.
  class Via {
   public:
    Via(StoreServerTest* test, const testing_support::ServerProcess& server)
        : m_Test(test), m_Port(test->m_Options.port) {
      test->m_Options.port = server.port();
    }
    ~Via() { m_Test->m_Options.port = m_Port; }

   private:
    StoreServerTest* m_Test;
    uint16_t m_Port;
  };

  std::unique_ptr<objstore::DirStore> m_Bucket;
};

}  // namespace e2e
}  // namespace vantrel
