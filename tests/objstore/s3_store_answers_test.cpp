// The S3 store on answers a healthy gateway seldom gives, from a stand-in peer: a failed part
// aborts its multipart upload, results of 200 that hold an error document, a Range ignored, a
// conditional PUT cancelled with 500, a lost If-Match on a missing object, a DELETE of nothing,
// and a listing whose continuation token never moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "objstore/s3_store.h"
#include "tests/objstore/stand_in_peer.h"

namespace vantrel::objstore {
namespace {

// Tells whether some request line the peer received begins with lead. A lead that ends in a space
// takes in the whole target, so "?uploadId=U1 " does not match a longer id or further parameters.
bool Sent(const StandInPeer& peer, const std::string& lead) {
  const std::vector<std::string> requests = peer.requests();
  return std::any_of(requests.begin(), requests.end(), [&](const std::string& line) {
    return line.compare(0, lead.size(), lead) == 0;
  });
}

// Gives each test a file of 11 MiB and 5 bytes and settings that force a multipart upload: the
// size is above the 6 MiB threshold, and parts of 5 MiB make three of them, of 5 MiB, 5 MiB and 1
// MiB plus 5 bytes.
class PartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/s3_answers_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/file";
    std::ofstream(path_, std::ios::binary) << std::string((11u << 20) + 5, 'p');
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  S3Settings InParts(const StandInPeer& peer) const {
    S3Settings settings = peer.Settings();
    settings.multipart_threshold = 6u << 20;
    settings.multipart_part_size = 5u << 20;
    // One part at a time makes the order of requests fixed, so a test can rely on part 3 not being
    // under way when part 2 fails.
    settings.multipart_parallel = 1;
    return settings;
  }
  std::string folder_, path_;
};

constexpr char kInitiated[] =
    "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>";

TEST_F(PartsTest, AFailedPartAbortsTheUpload) {
  StandInPeer peer([](const std::string& line) {
    // The order of these checks matters: part 2 has to be caught before the general rule that
    // accepts a part. What falls through, such as the DELETE that aborts, gets 204.
    if (line.find("?uploads=") != std::string::npos) return StandInPeer::Answer(200, kInitiated);
    if (line.find("partNumber=2&") != std::string::npos) return StandInPeer::Answer(500, "boom");
    if (line.find("partNumber=") != std::string::npos) return StandInPeer::Answer(200, "", "e");
    return StandInPeer::Answer(204);
  });
  S3Store store(InParts(peer), "grids");
  const StoreResult result = store.PutFile("k", path_);
  EXPECT_EQ(result.status, StoreStatus::kError);
  // The caller sees the status of the part that failed, not the 204 of the abort that followed it.
  EXPECT_EQ(result.http_status, 500);
  // Without the abort the parts already stored would stay behind in the bucket. The next two
  // checks show that neither the completion nor part 3 was sent.
  EXPECT_TRUE(Sent(peer, "DELETE /grids/k?uploadId=U1 "));
  EXPECT_FALSE(Sent(peer, "POST /grids/k?uploadId=U1 "));
  EXPECT_FALSE(Sent(peer, "PUT /grids/k?partNumber=3&"));
}

TEST_F(PartsTest, ACompletionThatFailsAfterItsOkAbortsTheUpload) {
  StandInPeer peer([](const std::string& line) {
    if (line.find("?uploads=") != std::string::npos) return StandInPeer::Answer(200, kInitiated);
    if (line.find("partNumber=") != std::string::npos) return StandInPeer::Answer(200, "", "e");
    // The request that starts the upload was already answered by the first rule, so a POST that
    // gets here is the completion.
    if (line.compare(0, 5, "POST ") == 0) {
      return StandInPeer::Answer(200, "<Error><Code>InternalError</Code><Message>m</Message></Error>");
    }
    return StandInPeer::Answer(204);
  });
  S3Store store(InParts(peer), "grids");
  const StoreResult result = store.PutFile("k", path_);
  EXPECT_EQ(result.status, StoreStatus::kError);
  EXPECT_NE(result.message.find("InternalError"), std::string::npos) << result.message;
  // All three parts went through, so the failure can come only from the completion, whose 200
  // carried an error document.
  EXPECT_TRUE(Sent(peer, "PUT /grids/k?partNumber=3&uploadId=U1 "));
  EXPECT_TRUE(Sent(peer, "DELETE /grids/k?uploadId=U1 "));
}

// S3 may send the 200 of a copy before the work is finished and report a failure in the body, so
// Copy has to read the body before it calls the result a success.
TEST(S3StoreAnswers, ACopyThatFailsAfterItsOkIsAnError) {
  StandInPeer peer(StandInPeer::Answer(200, "<Error><Code>SlowDown</Code></Error>"));
  S3Store store(peer.Settings(), "grids");
  const StoreResult result = store.Copy("a", "b");
  EXPECT_EQ(result.status, StoreStatus::kError);
  EXPECT_NE(result.message.find("SlowDown"), std::string::npos) << result.message;
}

TEST(S3StoreAnswers, ARangeTheStoreIgnoredIsCutHere) {
  // The peer answers 200 with the whole object, where a range that was honoured would bring 206
  // and just the part.
  StandInPeer peer(StandInPeer::Answer(200, "0123456789"));
  S3Store store(peer.Settings(), "grids");
  const struct {
    // Offset 8 with length 10 is clipped to the last two bytes. Offsets 10 and 50 lie at and past
    // the end and give an empty body with success, the same result DirStore gives.
    std::uint64_t offset, length;
    const char* bytes;
  } cases[] = {{2, 3, "234"}, {8, 10, "89"}, {10, 1, ""}, {50, 1, ""}};
  for (const auto& c : cases) {
    std::string body;
    ASSERT_TRUE(store.GetRange("k", c.offset, c.length, &body).ok());
    EXPECT_EQ(body, c.bytes) << c.offset;
  }
}

// What a PUT's answer means, by condition: 500 is a write the store cancelled in a race only
// when the PUT had a condition; a lost If-Match on a key with no object is kNotFound.
TEST(S3StoreAnswers, MapsPutAnswersByCondition) {
  const struct {
    int put_status;
    int head_status;
    PutCondition condition;
    StoreStatus status;
  } cases[] = {
      {500, 200, PutCondition::kAlways, StoreStatus::kError},
      {500, 200, PutCondition::kIfAbsent, StoreStatus::kPreconditionFailed},
      {500, 200, PutCondition::kIfMatch, StoreStatus::kPreconditionFailed},
      {412, 200, PutCondition::kIfMatch, StoreStatus::kPreconditionFailed},
      {412, 404, PutCondition::kIfMatch, StoreStatus::kNotFound},
      {412, 200, PutCondition::kIfAbsent, StoreStatus::kPreconditionFailed},
      {403, 200, PutCondition::kIfMatch, StoreStatus::kError},
      {200, 200, PutCondition::kIfMatch, StoreStatus::kOk},
  };
  for (const auto& c : cases) {
    StandInPeer peer([&c](const std::string& line) {
      // A 412 does not say whether the object changed or is missing, so the store asks with a HEAD
      // after a lost If-Match. Answering HEAD separately lets the rows 412/200 and 412/404 tell
      // the two apart.
      if (line.compare(0, 5, "HEAD ") == 0) return StandInPeer::Answer(c.head_status);
      return StandInPeer::Answer(c.put_status, c.put_status == 500 ? "<Error><Code>UnknownError</Code></Error>" : "", "new");
    });
    S3Store store(peer.Settings(), "grids");
    const StoreResult result = store.Put("k", "x", 1, c.condition, "old");
    EXPECT_EQ(result.status, c.status) << c.put_status << "/" << c.head_status << " "
                                       << static_cast<int>(c.condition) << ": " << result.message;
    // When the HEAD finds no object, the result carries its 404 in place of the 412; the other
    // rows keep the status of the PUT.
    EXPECT_EQ(result.http_status, c.put_status == 412 && c.status == StoreStatus::kNotFound
                                      ? 404
                                      : c.put_status);
  }
}

// S3 answers a DELETE of a missing key with success, so the store looks with a HEAD first to be
// able to report kNotFound, and then has nothing left to delete.
TEST(S3StoreAnswers, DeletingNothingSendsNoDelete) {
  StandInPeer peer(StandInPeer::Answer(404));
  S3Store store(peer.Settings(), "grids");
  EXPECT_EQ(store.Delete("k").status, StoreStatus::kNotFound);
  EXPECT_TRUE(Sent(peer, "HEAD /grids/k "));
  EXPECT_FALSE(Sent(peer, "DELETE "));
}

// Each page claims to be truncated and names the same token. The first request brings "t", the
// second sends it and gets "t" again, and List then gives up with an error; following the token
// blindly would loop without end.
TEST(S3StoreAnswers, AListingWhoseTokenNeverMovesEnds) {
  StandInPeer peer(StandInPeer::Answer(
      200, "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents>"
           "<IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
           "</ListBucketResult>"));
  S3Store store(peer.Settings(), "grids");
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  const StoreResult result = store.List("", "/", &objects, &prefixes);
  EXPECT_EQ(result.status, StoreStatus::kError);
  EXPECT_NE(result.message.find("continuation token"), std::string::npos) << result.message;
  EXPECT_EQ(peer.requests().size(), 2u);
}

}  // namespace
}  // namespace vantrel::objstore
