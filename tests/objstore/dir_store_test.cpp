/*
 * Runs the folder-backed object store on a real temporary directory and checks that it behaves
 * like a bucket: awkward keys, conditional writes, ranges, copies, listings and deletes. The
 * fixture makes a fresh directory for each test, opens one store in a subfolder of it and removes
 * the whole tree afterwards, so no test sees another's objects. The race test goes further and
 * opens a separate store in each forked process, so that picking one winner cannot depend on state
 * held inside a single store object.
 */
#include "objstore/dir_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantrel::objstore {
namespace {

namespace fs = std::filesystem;

class DirStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/dirstore-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The store gets a subfolder so that root_ itself stays free for files that are not objects,
    // such as the upload source used further down.
    store_ = std::make_unique<DirStore>(root_ + "/bucket");
  }
  void TearDown() override { fs::remove_all(root_); }

  StoreResult PutText(const std::string& key, const std::string& text,
                      PutCondition condition = PutCondition::kAlways, const std::string& etag = {}) {
    return store_->Put(key, text.data(), text.size(), condition, etag);
  }

  std::string root_;
  std::unique_ptr<DirStore> store_;
};

// Keys of every awkward shape map to one path inside the folder and back again.
TEST_F(DirStoreTest, KeysRoundTripAndStayInsideTheFolder) {
  // "a" is an object and also the leading part of "a/b/grid.ptr", so a plain mapping would need
  // one name to be both file and folder. "%41" must come back as those three characters and not as
  // "A", and ".lock" and ".tmp/x" must not land on those names at the top of the folder.
  const char* keys[] = {"a",         "a/b/grid.ptr", "../escape", "a/../../x", ".lock",
                        ".tmp/x",    "sp ace/é",     "a//b",      "trailing/", "%41",
                        "back\\slash", "./dot"};
  for (const char* key : keys) {
    ASSERT_TRUE(PutText(key, key).ok()) << key;
    const std::string path = DirStore::KeyPath(root_ + "/bucket", key);
    // The 8 characters after root_ are "/bucket/", which leaves the path relative to the store's
    // folder, the form PathKey takes.
    const std::string relative = path.substr(root_.size() + 8);
    EXPECT_EQ(relative.find(".."), std::string::npos) << key << " -> " << path;
    EXPECT_NE(relative.substr(0, 5), ".lock") << key;
    EXPECT_NE(relative.substr(0, 4), ".tmp") << key;
    std::string back;
    ASSERT_TRUE(DirStore::PathKey(relative, &back)) << relative;
    EXPECT_EQ(back, key);
    std::string body;
    ASSERT_TRUE(store_->Get(key, &body).ok()) << key;
    EXPECT_EQ(body, key);
  }
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_TRUE(store_->List("", "", &objects, &prefixes).ok());
  // Each Get above follows its own Put, so two keys sharing one path would go unnoticed there; the
  // count of listed objects reveals it.
  EXPECT_EQ(objects.size(), std::size(keys));
  // Strictly less: the listing is sorted by key and holds no key twice.
  for (std::size_t i = 1; i < objects.size(); ++i) EXPECT_LT(objects[i - 1].key, objects[i].key);
}

TEST_F(DirStoreTest, ConditionalPutsDecideOnPresenceAndEtag) {
  const StoreResult created = PutText("g/ptr", "one", PutCondition::kIfAbsent);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created.etag.empty());
  EXPECT_EQ(PutText("g/ptr", "two", PutCondition::kIfAbsent).status,
            StoreStatus::kPreconditionFailed);
  EXPECT_EQ(PutText("g/ptr", "two", PutCondition::kIfMatch, "0000").status,
            StoreStatus::kPreconditionFailed);
  // The etag from the creating write still matches here because the two refused writes before it
  // left the object alone.
  const StoreResult replaced = PutText("g/ptr", "two", PutCondition::kIfMatch, created.etag);
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced.etag, created.etag);
  // The same etag is now stale, since the write of "two" replaced it. A writer holding an old etag
  // must lose instead of overwriting newer content.
  EXPECT_EQ(PutText("g/ptr", "three", PutCondition::kIfMatch, created.etag).status,
            StoreStatus::kPreconditionFailed);
  // With no object to compare against, kIfMatch answers kNotFound and not kPreconditionFailed, so
  // a caller can tell a missing object from a changed one.
  EXPECT_EQ(PutText("none", "x", PutCondition::kIfMatch, created.etag).status,
            StoreStatus::kNotFound);
  std::string body;
  ASSERT_TRUE(store_->Get("g/ptr", &body).ok());
  EXPECT_EQ(body, "two");
  ObjectInfo info;
  ASSERT_TRUE(store_->Head("g/ptr", &info).ok());
  EXPECT_EQ(info.etag, replaced.etag);
  EXPECT_EQ(info.size, 3u);
}

TEST_F(DirStoreTest, MissingObjectsAnswerNotFound) {
  std::string body;
  ObjectInfo info;
  EXPECT_EQ(store_->Get("no/such", &body).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->GetRange("no/such", 0, 4, &body).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Head("no/such", &info).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Delete("no/such").status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Copy("no/such", "x").status, StoreStatus::kNotFound);
}

TEST_F(DirStoreTest, RangesCopiesFilesAndDeletes) {
  ASSERT_TRUE(PutText("obj", "0123456789").ok());
  std::string body;
  ASSERT_TRUE(store_->GetRange("obj", 3, 4, &body).ok());
  EXPECT_EQ(body, "3456");
  // A range past the end is clipped: offset 8 in 10 bytes leaves 2, although 10 were asked for. An
  // offset beyond the end, 20 below, is still a success with an empty body.
  ASSERT_TRUE(store_->GetRange("obj", 8, 10, &body).ok());
  EXPECT_EQ(body, "89");
  ASSERT_TRUE(store_->GetRange("obj", 20, 10, &body).ok());
  EXPECT_EQ(body, "");
  ASSERT_TRUE(store_->Copy("obj", "copy/of").ok());
  ASSERT_TRUE(store_->Get("copy/of", &body).ok());
  EXPECT_EQ(body, "0123456789");
  const std::string file = root_ + "/upload";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before PutFile reads it.
  std::ofstream(file) << "from a file";
  ASSERT_TRUE(store_->PutFile("up", file).ok());
  ASSERT_TRUE(store_->Get("up", &body).ok());
  EXPECT_EQ(body, "from a file");
  std::ifstream read_path(store_->ReadPath("up"));
  std::string through_path;
  std::getline(read_path, through_path);
  EXPECT_EQ(through_path, "from a file");
  ASSERT_TRUE(store_->Delete("obj").ok());
  EXPECT_EQ(store_->Get("obj", &body).status, StoreStatus::kNotFound);
}

TEST_F(DirStoreTest, ListFoldsKeysAtTheDelimiter) {
  for (const char* key : {"p/a/grid.ptr", "p/a/x", "p/b/grid.ptr", "p/top", "q/other", "p"})
    ASSERT_TRUE(PutText(key, "x").ok());
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_TRUE(store_->List("p/", "/", &objects, &prefixes).ok());
  // "p" lacks the slash of the prefix "p/" and "q/other" lies elsewhere, so neither is listed. The
  // two keys under "p/a/" fold into one prefix, leaving "p/top" as the one plain object.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].key, "p/top");
  EXPECT_EQ(prefixes, (std::vector<std::string>{"p/a/", "p/b/"}));
  ASSERT_TRUE(store_->List("p/a/", "", &objects, &prefixes).ok());
  // The vectors still held one object and two prefixes from the call before; 2 and empty show that
  // List replaces their contents instead of appending.
  EXPECT_EQ(objects.size(), 2u);
  EXPECT_TRUE(prefixes.empty());
}

// Creates racing from threads of this process and from other processes: one winner each round.
TEST_F(DirStoreTest, OneCreatorWinsEachRace) {
  for (int round = 0; round < 20; ++round) {
    const std::string key = "race/" + std::to_string(round);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Four threads use the same store object on one new key, so this covers locking within a
        // process; the forked children below cover it between processes.
        if (PutText(key, std::to_string(t), PutCondition::kIfAbsent).ok()) ++winners;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << key;
  }
  const std::string key = "race/processes";
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own store instead of using the one inherited from the parent, as an
      // unrelated process would. It leaves through _exit, which skips the fixture's teardown and
      // gtest's reporting, and passes its result back as the exit code: 0 for the winner.
      DirStore store(root_ + "/bucket");
      const std::string text = std::to_string(p);
      ::_exit(store.Put(key, text.data(), text.size(), PutCondition::kIfAbsent, {}).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++winners;
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace vantrel::objstore
