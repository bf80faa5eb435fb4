#pragma once
// End-to-end fixture on a store root: the real server binary started on /vsis3/BUCKET/PREFIX,
// its log and version cache in folders of the test, spoken to through the client library. The
// store is a local folder standing in for one (VTR_STORE_FOLDER, bucket "bkt", prefix "pre"),
// or, when CEPH_NODE_BUCKET is set (with the AWS_* settings of the store tests' node), that
// bucket of an S3-compatible store under a prefix of its own for each test. More servers on the
// same store can be started, and any request sent to any of them.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "objstore/dir_store.h"
#include "objstore/open_store.h"
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {

class StoreServerTest : public GridServerTest {
 protected:
  // Runs before the first server starts (to lay out the store).
  virtual void BeforeStart() {}

  void SetUp() override {
    if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
      GTEST_SKIP() << "bin/corvane-server is not built yet";
    }
    const char* s3_bucket = std::getenv("CEPH_NODE_BUCKET");
    if (s3_bucket != nullptr && *s3_bucket != '\0') {
      m_Address.bucket = s3_bucket;
      // A prefix of this test's own, so that runs and tests never see each other's objects.
      m_Run = "run-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
      std::string error;
      m_Bucket = objstore::OpenStore(m_Address, &error);
      ASSERT_TRUE(m_Bucket) << error;
    } else {
      m_Address.bucket = "bkt";
      m_Bucket = std::make_unique<objstore::DirStore>(m_Temp.Sub("store/bkt"));
    }
    m_Address.prefix = m_Run + "pre";
    m_Root = StoreRoot();
    BeforeStart();
    if (HasFatalFailure()) return;
    m_Server = StartAnother("a");
    ASSERT_TRUE(m_Server);
    m_Options.port = m_Server->port();
    m_Options.timeout_ms = 15000;
  }

  // "/vsis3/BUCKET/PREFIX", the root every server serves.
  std::string StoreRoot() const { return "/vsis3/" + m_Address.bucket + "/" + m_Address.prefix; }
  // The store root's bucket ("/vsis3/BUCKET") and the folder above the prefix in it.
  std::string BucketRoot() const { return "/vsis3/" + m_Address.bucket; }
  std::string AboveRoot() const {
    return m_Run.empty() ? BucketRoot() : BucketRoot() + "/" + m_Run.substr(0, m_Run.size() - 1);
  }
  // The key of `relative` below the prefix; KeyBeside the same beside it (below the folder
  // above the prefix).
  std::string Key(const std::string& relative) const { return m_Address.prefix + "/" + relative; }
  std::string KeyBeside(const std::string& relative) const { return m_Run + relative; }

  // Another server on the same store, with its own log and cache folders (named by `host`, as
  // if on another host); null (the test failed) when it does not start.
  std::unique_ptr<testing_support::ServerProcess> StartAnother(const std::string& host) {
    std::map<std::string, std::string> env = Environment();
    if (m_Run.empty()) env["VTR_STORE_FOLDER"] = m_Temp.Sub("store");
    env["VTR_LOG_DIR"] = m_Temp.Sub("logs-" + host);
    env["VTR_STORE_CACHE"] = m_Temp.Sub("cache-" + host);
    boost::filesystem::create_directories(env["VTR_LOG_DIR"]);
    std::string error;
    auto server = testing_support::ServerProcess::Start(StoreRoot(), env, &error, m_Temp.path());
    EXPECT_TRUE(server) << error;
    return server;
  }

  std::string LogFile() const { return ReadFile(m_Temp.Sub("logs-a/kestovan_log.txt")); }

  objstore::ObjectStore& Bucket() { return *m_Bucket; }

  // Every object of this test in the bucket: its size and ETag by key.
  std::map<std::string, std::string> Objects() {
    std::vector<objstore::ObjectInfo> objects;
    std::vector<std::string> prefixes;
    EXPECT_TRUE(m_Bucket->List(m_Run, "", &objects, &prefixes).ok());
    std::map<std::string, std::string> by_key;
    for (const auto& object : objects) {
      by_key[object.key] = std::to_string(object.size) + " " + object.etag;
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

  objstore::StoreAddress m_Address;
  std::string m_Run;  // the test's own folder in an S3 bucket ("run-.../"); empty for a folder
  std::unique_ptr<objstore::ObjectStore> m_Bucket;
};

}  // namespace e2e
}  // namespace vantrel
