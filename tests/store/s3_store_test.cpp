// The S3 store against a real gateway: the single node of scripts/ceph_node.sh, whose
// endpoint, keys and bucket scripts/with_ceph_node.sh passes in the environment (AWS_*, CEPH_NODE_BUCKET).
// Every call of the store, the conditional PUT races, listing across pages, copies, ranged reads
// and uploads in parts. Each test works under a key prefix of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "objstore/s3_settings.h"
#include "objstore/s3_store.h"

namespace vantrel::objstore {
namespace {

class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bucket = std::getenv("CEPH_NODE_BUCKET");
    ASSERT_NE(bucket, nullptr) << "run through scripts/with_ceph_node.sh, which brings up the node";
    bucket_ = bucket;
    std::string error;
    ASSERT_TRUE(ReadS3Settings(&settings_, &error)) << error;
    store_ = std::make_unique<S3Store>(settings_, bucket_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string(info->name()) + "-" + std::to_string(getpid()) + "/";
  }

  std::string Key(const std::string& name) const { return prefix_ + name; }

  static std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    }
    return bytes;
  }

  StoreResult Put(const std::string& key, const std::string& bytes,
                  PutCondition condition = PutCondition::kAlways, const std::string& etag = "") {
    return store_->Put(key, bytes.data(), bytes.size(), condition, etag);
  }

  std::string GetOrFail(const std::string& key) {
    std::string body;
    const StoreResult result = store_->Get(key, &body);
    EXPECT_TRUE(result.ok()) << result.message;
    return body;
  }

  std::string bucket_;
  S3Settings settings_;
  std::unique_ptr<S3Store> store_;
  std::string prefix_;
};

TEST_F(S3StoreTest, PutsGetsAndHeads) {
  const std::string bytes = Bytes(100000, 1);
  const StoreResult put = Put(Key("a"), bytes);
  ASSERT_TRUE(put.ok()) << put.message;
  EXPECT_EQ(put.http_status, 200);
  EXPECT_FALSE(put.etag.empty());
  EXPECT_EQ(put.etag.find('"'), std::string::npos);

  std::string body;
  const StoreResult get = store_->Get(Key("a"), &body);
  ASSERT_TRUE(get.ok()) << get.message;
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(get.etag, put.etag);

  ObjectInfo info;
  const StoreResult head = store_->Head(Key("a"), &info);
  ASSERT_TRUE(head.ok()) << head.message;
  EXPECT_EQ(info.key, Key("a"));
  EXPECT_EQ(info.size, bytes.size());
  EXPECT_EQ(info.etag, put.etag);
  EXPECT_NEAR(static_cast<double>(info.mtime_s), static_cast<double>(time(nullptr)), 120);

  // An empty object is an object.
  ASSERT_TRUE(Put(Key("empty"), "").ok());
  EXPECT_TRUE(store_->Get(Key("empty"), &body).ok());
  EXPECT_EQ(body, "");

  EXPECT_EQ(store_->ReadPath(Key("a")), "/vsis3/" + bucket_ + "/" + Key("a"));
}

TEST_F(S3StoreTest, ReadsRanges) {
  const std::string bytes = Bytes(5000, 2);
  ASSERT_TRUE(Put(Key("r"), bytes).ok());
  const struct {
    std::uint64_t offset, length;
  } cases[] = {{0, 1}, {100, 1000}, {4000, 1000}, {4999, 1}, {4000, 5000}, {4999, ~0ull},
               {5000, 10}, {9000, 10}, {10, 0}};
  for (const auto& c : cases) {
    std::string body = "stale";
    const StoreResult result = store_->GetRange(Key("r"), c.offset, c.length, &body);
    ASSERT_TRUE(result.ok()) << c.offset << "+" << c.length << ": " << result.message;
    const std::string expected = c.offset >= bytes.size() ? "" : bytes.substr(c.offset, c.length);
    EXPECT_EQ(body, expected) << c.offset << "+" << c.length;
  }
  std::string body;
  EXPECT_EQ(store_->GetRange(Key("none"), 0, 10, &body).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->GetRange(Key("none"), 0, 0, &body).status, StoreStatus::kNotFound);
}

TEST_F(S3StoreTest, AnswersNotFound) {
  std::string body;
  ObjectInfo info;
  const StoreResult get = store_->Get(Key("none"), &body);
  EXPECT_EQ(get.status, StoreStatus::kNotFound);
  EXPECT_EQ(get.http_status, 404);
  EXPECT_NE(get.message.find(Key("none")), std::string::npos) << get.message;
  EXPECT_EQ(body, "");
  EXPECT_EQ(store_->Head(Key("none"), &info).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Delete(Key("none")).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Copy(Key("none"), Key("to")).status, StoreStatus::kNotFound);
  EXPECT_EQ(Put(Key("none"), "x", PutCondition::kIfMatch, "0123").status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Head(Key("none"), &info).status, StoreStatus::kNotFound);
}

TEST_F(S3StoreTest, PutsOnCondition) {
  const StoreResult created = Put(Key("p"), "one", PutCondition::kIfAbsent);
  ASSERT_TRUE(created.ok()) << created.message;
  const StoreResult again = Put(Key("p"), "two", PutCondition::kIfAbsent);
  EXPECT_EQ(again.status, StoreStatus::kPreconditionFailed) << again.message;
  EXPECT_EQ(again.http_status, 412);
  EXPECT_EQ(GetOrFail(Key("p")), "one");

  const StoreResult replaced = Put(Key("p"), "three", PutCondition::kIfMatch, created.etag);
  ASSERT_TRUE(replaced.ok()) << replaced.message;
  EXPECT_NE(replaced.etag, created.etag);
  // The quoted form of an ETag is the same ETag.
  const StoreResult quoted = Put(Key("p"), "four", PutCondition::kIfMatch, "\"" + replaced.etag + "\"");
  ASSERT_TRUE(quoted.ok()) << quoted.message;
  const StoreResult stale = Put(Key("p"), "five", PutCondition::kIfMatch, created.etag);
  EXPECT_EQ(stale.status, StoreStatus::kPreconditionFailed) << stale.message;
  EXPECT_EQ(GetOrFail(Key("p")), "four");

  // An ETag that would end the header line is refused before anything is sent.
  EXPECT_EQ(Put(Key("p"), "six", PutCondition::kIfMatch, "abc\r\nX-Evil: 1").status,
            StoreStatus::kError);
  EXPECT_EQ(Put(Key("p"), "six", PutCondition::kIfMatch, "").status, StoreStatus::kError);
  EXPECT_EQ(GetOrFail(Key("p")), "four");
}

// Two writers put `key` at once on `condition`; results[i] is writer i's, who wrote
// "writer i".
void Race(S3Store* store, const std::string& key, PutCondition condition, const std::string& etag,
          StoreResult results[2]) {
  std::atomic<int> ready{0};
  auto write = [&](int writer) {
    const std::string bytes = "writer " + std::to_string(writer);
    ++ready;
    while (ready < 2) {
    }
    results[writer] = store->Put(key, bytes.data(), bytes.size(), condition, etag);
  };
  std::thread other(write, 1);
  write(0);
  other.join();
}

// Racing creators, each round on a fresh key: exactly one creates, the other loses (whatever
// the gateway answers it: 412, or 500 for a write it cancelled), and the object is the winner's.
TEST_F(S3StoreTest, RacingCreatorsHaveOneWinner) {
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = Key("race" + std::to_string(round));
    StoreResult results[2];
    Race(store_.get(), key, PutCondition::kIfAbsent, "", results);
    for (const StoreResult& result : results) {
      if (!result.ok()) {
        EXPECT_EQ(result.status, StoreStatus::kPreconditionFailed)
            << "round " << round << ": " << result.message;
      }
    }
    ASSERT_NE(results[0].ok(), results[1].ok()) << "round " << round;
    const int winner = results[0].ok() ? 0 : 1;
    std::string body;
    const StoreResult get = store_->Get(key, &body);
    EXPECT_EQ(body, "writer " + std::to_string(winner)) << "round " << round;
    EXPECT_EQ(get.etag, results[winner].etag) << "round " << round;
  }
}

// Racing replacers of the same ETag, each race on the ETag the race before left: on objects
// made by one PUT (three races in a row on each) and on objects made by racing creators.
// radosgw 16 answers most losers 500 (a write it cancelled), and now and then tells both
// replacers that they won, the object then being the last one's: a store fault (seen in a few
// rounds in a hundred after racing creators, more rarely otherwise, more often under load),
// which a commit by If-Match alone does not survive. So this checks what the store does keep:
// each writer wins or loses its condition (never an error), at least one wins, and the object
// is a winner's, under that winner's ETag. Rounds with two winners are counted in the output.
TEST_F(S3StoreTest, RacingReplacersLoseOnlyByCondition) {
  const struct {
    const char* made_by;
    bool racing_creators;
    int objects, races_each;
  } setups[] = {{"one PUT", false, 20, 3}, {"racing creators", true, 60, 1}};
  for (const auto& setup : setups) {
    int double_wins = 0, races = 0;
    for (int round = 0; round < setup.objects; ++round) {
      const std::string key = Key(std::string(setup.made_by) + "/" + std::to_string(round));
      StoreResult created[2];
      if (setup.racing_creators) {
        Race(store_.get(), key, PutCondition::kIfAbsent, "", created);
      } else {
        created[0] = Put(key, "first");
      }
      ASSERT_TRUE(created[0].ok() || created[1].ok()) << setup.made_by << " " << round;
      std::string etag = (created[0].ok() ? created[0] : created[1]).etag;
      for (int race = 0; race < setup.races_each; ++race, ++races) {
        const std::string where =
            std::string(setup.made_by) + " " + std::to_string(round) + "." + std::to_string(race);
        StoreResult results[2];
        Race(store_.get(), key, PutCondition::kIfMatch, etag, results);
        for (const StoreResult& result : results) {
          if (!result.ok()) {
            EXPECT_EQ(result.status, StoreStatus::kPreconditionFailed)
                << where << ": " << result.message;
          }
        }
        ASSERT_TRUE(results[0].ok() || results[1].ok()) << where;
        double_wins += results[0].ok() && results[1].ok();
        std::string body;
        const StoreResult get = store_->Get(key, &body);
        ASSERT_TRUE(body == "writer 0" || body == "writer 1") << where << ": " << body;
        const int last = body == "writer 0" ? 0 : 1;
        EXPECT_TRUE(results[last].ok()) << where;
        EXPECT_EQ(get.etag, results[last].etag) << where;
        etag = get.etag;
      }
    }
    std::printf("If-Match races with two winners, on objects made by %s: %d of %d\n",
                setup.made_by, double_wins, races);
  }
}

// The commit the raster library builds on: versions numbered in a folder, each made by a
// create-only PUT of the number after the highest one listed. Two writers, each with a client of
// its own, make versions this way until there are kVersions: every number is made once, in
// order, by exactly one writer (its body there), and a listing through the other writer's client
// made right after a create was answered already shows it, with the ETag the PUT answered.
TEST_F(S3StoreTest, NumberedCreatesAfterAListingMakeEachVersionOnce) {
  constexpr int kVersions = 150;
  const auto name = [&](int n) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020d", n);
    return Key("v/") + digits;
  };
  S3Store clients[2] = {S3Store(settings_, bucket_), S3Store(settings_, bucket_)};
  std::atomic<int> unseen{0}, wrong_etag{0}, wins[2] = {{0}, {0}}, errors{0};
  std::atomic<bool> done{false};
  auto writer = [&](int who) {
    S3Store& mine = clients[who];
    S3Store& other = clients[1 - who];
    for (int step = 0; step < 4 * kVersions && !done; ++step) {
      std::vector<ObjectInfo> objects;
      std::vector<std::string> prefixes;
      if (!mine.List(Key("v/"), "/", &objects, &prefixes).ok()) {
        ++errors;
        continue;
      }
      const int next = static_cast<int>(objects.size()) + 1;  // none is ever removed here
      if (next > kVersions) break;
      const std::string body = "writer " + std::to_string(who);
      const StoreResult put =
          mine.Put(name(next), body.data(), body.size(), PutCondition::kIfAbsent, "");
      if (!put.ok()) {
        if (put.status != StoreStatus::kPreconditionFailed) ++errors;
        continue;
      }
      ++wins[who];
      if (!other.List(Key("v/"), "/", &objects, &prefixes).ok()) {
        ++errors;
        continue;
      }
      bool seen = false;
      for (const ObjectInfo& info : objects) {
        if (info.key != name(next)) continue;
        seen = true;
        wrong_etag += info.etag != put.etag;
      }
      unseen += !seen;
    }
    done = true;
  };
  std::thread second(writer, 1);
  writer(0);
  second.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(unseen.load(), 0) << "a listing right after a create missed it";
  EXPECT_EQ(wrong_etag.load(), 0);
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_TRUE(store_->List(Key("v/"), "/", &objects, &prefixes).ok());
  int made[2] = {0, 0};
  for (int n = 1; n <= static_cast<int>(objects.size()); ++n) {
    ASSERT_EQ(objects[static_cast<std::size_t>(n - 1)].key, name(n));
    const std::string body = GetOrFail(name(n));
    ASSERT_TRUE(body == "writer 0" || body == "writer 1") << body;
    ++made[body == "writer 0" ? 0 : 1];
  }
  // Each create answered as won made its version: no two winners of one number.
  EXPECT_EQ(made[0], wins[0].load());
  EXPECT_EQ(made[1], wins[1].load());
  EXPECT_EQ(static_cast<int>(objects.size()), kVersions);
  std::printf("numbered versions made: %zu, by writer 0: %d, by writer 1: %d\n", objects.size(),
              made[0], made[1]);
}

TEST_F(S3StoreTest, KeysKeepEveryCharacter) {
  const std::string names[] = {"a b", "caf\xc3\xa9/\xe4\xb8\xad\xe6\x96\x87", "x+y=z&w",
                               "q?s#f", "100%", "semi;colon,comma!*'()$@:~", "tab\there",
                               "amp&lt;", "dir//double"};
  for (const std::string& name : names) {
    const std::string key = Key("k/" + name);
    ASSERT_TRUE(Put(key, name).ok()) << name;
    EXPECT_EQ(GetOrFail(key), name);
    ObjectInfo info;
    EXPECT_TRUE(store_->Head(key, &info).ok()) << name;
    ASSERT_TRUE(store_->Copy(key, key + ".copy").ok()) << name;
    EXPECT_EQ(GetOrFail(key + ".copy"), name);
  }
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_TRUE(store_->List(Key("k/"), "", &objects, &prefixes).ok());
  std::set<std::string> listed;
  for (const ObjectInfo& info : objects) listed.insert(info.key);
  for (const std::string& name : names) {
    EXPECT_EQ(listed.count(Key("k/" + name)), 1u) << name;
    EXPECT_EQ(listed.count(Key("k/" + name + ".copy")), 1u) << name;
  }
  EXPECT_EQ(listed.size(), 2 * std::size(names));
}

TEST_F(S3StoreTest, ListsAcrossPagesWithADelimiter) {
  settings_.list_page_size = 2;
  S3Store paged(settings_, bucket_);
  const std::vector<std::string> keys = {"g/a", "g/b", "g/c d", "g/e", "g/f",
                                         "g/sub/1", "g/sub/2", "g/sub/3", "g/t u/1", "g/v/1", "h"};
  for (const std::string& key : keys) ASSERT_TRUE(Put(Key(key), key).ok()) << key;

  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  StoreResult listed = paged.List(Key("g/"), "/", &objects, &prefixes);
  ASSERT_TRUE(listed.ok()) << listed.message;
  std::vector<std::string> names;
  for (const ObjectInfo& info : objects) {
    names.push_back(info.key.substr(prefix_.size()));
    EXPECT_EQ(info.size, info.key.size() - prefix_.size());
    EXPECT_FALSE(info.etag.empty());
    EXPECT_GT(info.mtime_s, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"g/a", "g/b", "g/c d", "g/e", "g/f"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{Key("g/sub/"), Key("g/t u/"), Key("g/v/")}));

  ASSERT_TRUE(paged.List(Key(""), "", &objects, &prefixes).ok());
  EXPECT_EQ(objects.size(), keys.size());
  EXPECT_TRUE(prefixes.empty());
  ASSERT_TRUE(paged.List(Key("nothing/"), "/", &objects, &prefixes).ok());
  EXPECT_TRUE(objects.empty());
  EXPECT_TRUE(prefixes.empty());
}

TEST_F(S3StoreTest, CopiesAndDeletes) {
  const std::string bytes = Bytes(300000, 3);
  ASSERT_TRUE(Put(Key("src"), bytes).ok());
  const StoreResult copied = store_->Copy(Key("src"), Key("dst"));
  ASSERT_TRUE(copied.ok()) << copied.message;
  EXPECT_FALSE(copied.etag.empty());
  std::string body;
  const StoreResult get = store_->Get(Key("dst"), &body);
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(get.etag, copied.etag);

  ASSERT_TRUE(store_->Delete(Key("src")).ok());
  EXPECT_EQ(store_->Get(Key("src"), &body).status, StoreStatus::kNotFound);
  EXPECT_EQ(store_->Delete(Key("src")).status, StoreStatus::kNotFound);
  EXPECT_EQ(GetOrFail(Key("dst")), bytes);
}

TEST_F(S3StoreTest, UploadsFilesWholeAndInParts) {
  settings_.multipart_threshold = 6u << 20;
  settings_.multipart_part_size = 5u << 20;
  settings_.multipart_parallel = 2;
  S3Store store(settings_, bucket_);
  char folder[] = "/tmp/s3_store_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {{"small", 1000}, {"at-threshold", 6u << 20}, {"parts", (13u << 20) + 17},
               {"empty", 0}};
  for (const auto& c : cases) {
    const std::string path = std::string(folder) + "/" + c.name;
    const std::string bytes = Bytes(c.size, 4);
    std::ofstream(path, std::ios::binary) << bytes;
    const StoreResult put = store.PutFile(Key(c.name), path);
    ASSERT_TRUE(put.ok()) << c.name << ": " << put.message;
    EXPECT_FALSE(put.etag.empty()) << c.name;
    ObjectInfo info;
    ASSERT_TRUE(store.Head(Key(c.name), &info).ok());
    EXPECT_EQ(info.size, c.size) << c.name;
    EXPECT_EQ(info.etag, put.etag) << c.name;
    EXPECT_TRUE(GetOrFail(Key(c.name)) == bytes) << c.name;
    unlink(path.c_str());
  }
  const StoreResult missing = store.PutFile(Key("missing"), std::string(folder) + "/missing");
  EXPECT_EQ(missing.status, StoreStatus::kError);
  EXPECT_EQ(store.PutFile(Key("folder"), folder).status, StoreStatus::kError);
  rmdir(folder);
}

TEST_F(S3StoreTest, ReportsRefusalsAndTransportFailures) {
  S3Settings wrong = settings_;
  wrong.secret_access_key = "not-the-secret-0123456789";
  S3Store refused(wrong, bucket_);
  std::string body;
  const StoreResult denied = refused.Get(Key("x"), &body);
  EXPECT_EQ(denied.status, StoreStatus::kError);
  EXPECT_EQ(denied.http_status, 403);
  EXPECT_NE(denied.message.find("SignatureDoesNotMatch"), std::string::npos) << denied.message;
  EXPECT_EQ(denied.message.find(wrong.secret_access_key), std::string::npos);
  EXPECT_EQ(denied.message.find(settings_.secret_access_key), std::string::npos);

  S3Settings closed = settings_;
  closed.host = "127.0.0.1:1";
  S3Store nowhere(closed, bucket_);
  const StoreResult unreachable = nowhere.Get(Key("x"), &body);
  EXPECT_EQ(unreachable.status, StoreStatus::kError);
  EXPECT_EQ(unreachable.http_status, 0);
  EXPECT_FALSE(unreachable.message.empty());
}

// Requests one after another reuse one handle and its connection; threads at once take
// handles of their own, which all wait in the pool afterwards.
TEST_F(S3StoreTest, KeepsConnectionsInAPool) {
  ASSERT_TRUE(Put(Key("pool"), "x").ok());
  for (int i = 0; i < 5; ++i) GetOrFail(Key("pool"));
  EXPECT_EQ(store_->client().IdleHandles(), 1u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) GetOrFail(Key("pool"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(store_->client().IdleHandles(), 1u);
  EXPECT_LE(store_->client().IdleHandles(), 4u);
}

}  // namespace
}  // namespace vantrel::objstore
