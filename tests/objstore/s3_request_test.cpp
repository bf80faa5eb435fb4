// What an S3 store is sent, checked without a network: key encoding, the signed inputs of each
// request (canonical path and query, payload hash, conditions, session token), settings, ETags
// and how answers map onto store statuses.
#include <gtest/gtest.h>

#include <map>

#include "objstore/s3_request.h"
#include "objstore/s3_settings.h"

namespace vantrel::objstore {
namespace {

// The expected strings fix the details a signature depends on: a space is %20 and not '+', hex
// digits are upper case, UTF-8 is encoded byte by byte, and '/' survives only when keep_slash is
// set. Dot segments stay as they are, because "../a" is an ordinary key. Each result is also
// decoded back to its text.
TEST(S3Encoding, EncodesAsTheCanonicalRequestDoes) {
  const struct {
    const char* text;
    bool keep_slash;
    const char* encoded;
  } cases[] = {
      {"plain-Name_1.tif~", false, "plain-Name_1.tif~"},
      {"a b/c", true, "a%20b/c"},
      {"a b/c", false, "a%20b%2Fc"},
      {"x+y=z&w", false, "x%2By%3Dz%26w"},
      {"caf\xc3\xa9", true, "caf%C3%A9"},
      {"../a/./b", true, "../a/./b"},
      {"100%", true, "100%25"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.text, c.keep_slash), c.encoded) << c.text;
    std::string decoded;
    ASSERT_TRUE(UriDecode(c.encoded, &decoded)) << c.encoded;
    EXPECT_EQ(decoded, c.text);
  }
  std::string decoded;
  // A '%' must be followed by two hex digits: these have none, one, two wrong ones, and one wrong
  // one first.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_FALSE(UriDecode(bad, &decoded)) << bad;
  }
}

// Comparisons elsewhere use the bare value, so surrounding blanks, a trailing line end, the weak
// mark W/ and a pair of quotes all go. A lone quote is no pair and stays.
TEST(S3Encoding, UnquotesEtags) {
  const std::map<std::string, std::string> cases = {
      {"\"abc\"", "abc"},  {"abc", "abc"},       {"W/\"abc\"", "abc"},
      {" \"abc\"\r\n", "abc"}, {"\"a-3\"", "a-3"}, {"", ""}, {"\"", "\""},
  };
  for (const auto& [etag, bare] : cases) EXPECT_EQ(UnquoteEtag(etag), bare) << etag;
}

TEST(S3Encoding, HashesPayloads) {
  // Ties the constant sent for requests without a body to what the hash function really gives for
  // zero bytes.
  EXPECT_EQ(Sha256Hex("", 0), kEmptySha256);
  EXPECT_EQ(Sha256Hex("abc", 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The HTTP status alone does not decide. 409 is a lost condition with ConditionalRequestConflict
// but an error with BucketNotEmpty, and 500 counts as a lost condition when the code is ECANCELED.
// The body is searched for ECANCELED when there is no code; once a code such as InternalError is
// known, the same word in the text changes nothing.
TEST(S3Status, MapsAnswers) {
  const struct {
    long http;
    const char* code;
    const char* body;
    StoreStatus status;
  } cases[] = {
      {200, "", "", StoreStatus::kOk},
      {204, "", "", StoreStatus::kOk},
      {206, "", "", StoreStatus::kOk},
      {404, "NoSuchKey", "", StoreStatus::kNotFound},
      {412, "PreconditionFailed", "", StoreStatus::kPreconditionFailed},
      {500, "ECANCELED", "", StoreStatus::kPreconditionFailed},
      {500, "", "<html>ECANCELED</html>", StoreStatus::kPreconditionFailed},
      {409, "ConditionalRequestConflict", "", StoreStatus::kPreconditionFailed},
      {500, "InternalError", "", StoreStatus::kError},
      {500, "InternalError", "the text says ECANCELED", StoreStatus::kError},
      {409, "BucketNotEmpty", "", StoreStatus::kError},
      {403, "SignatureDoesNotMatch", "", StoreStatus::kError},
      {503, "SlowDown", "", StoreStatus::kError},
      {301, "", "", StoreStatus::kError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapStatus(c.http, c.code, c.body), c.status) << c.http << " " << c.code;
  }
}

// Settings for a local endpoint with fixed keys. The region is left unset, so the provider string
// checked below shows the default, us-east-1.
S3Settings LocalSettings(bool virtual_hosting) {
  S3Settings settings;
  settings.scheme = "http";
  settings.host = "127.0.0.1:7480";
  settings.virtual_hosting = virtual_hosting;
  settings.access_key_id = "AKID";
  settings.secret_access_key = "secret";
  return settings;
}

// With path style the bucket is the first path segment; with virtual hosting it moves into the
// host name. An empty key addresses the bucket, without a trailing slash. Parameters are given
// unsorted on purpose: partNumber has to come out before uploadId, since the signature covers the
// sorted query.
TEST(S3Requests, BuildsCanonicalUrls) {
  const S3RequestBuilder path_style(LocalSettings(false), "grids");
  const S3RequestBuilder virtual_hosted(LocalSettings(true), "grids");
  const struct {
    const S3RequestBuilder* builder;
    const char* key;
    QueryParams params;
    const char* url;
  } cases[] = {
      {&path_style, "a b/c\xc3\xa9.tif", {}, "http://127.0.0.1:7480/grids/a%20b/c%C3%A9.tif"},
      {&virtual_hosted, "a b/c", {}, "http://grids.127.0.0.1:7480/a%20b/c"},
      {&path_style, "", {}, "http://127.0.0.1:7480/grids"},
      // Sorted by name; every value encoded, '/' included; a bare name keeps its '='.
      {&path_style,
       "",
       {{"prefix", "t/a b"}, {"list-type", "2"}, {"delimiter", "/"}, {"continuation-token", "x=y"}},
       "http://127.0.0.1:7480/grids?continuation-token=x%3Dy&delimiter=%2F&list-type=2&"
       "prefix=t%2Fa%20b"},
      {&path_style, "k", {{"uploads", ""}}, "http://127.0.0.1:7480/grids/k?uploads="},
      {&path_style,
       "k",
       {{"uploadId", "2~x"}, {"partNumber", "3"}},
       "http://127.0.0.1:7480/grids/k?partNumber=3&uploadId=2~x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.builder->Make("GET", c.key, c.params).url, c.url) << c.key;
  }
  // The copy source always names the bucket in the path and encodes the key as a URL path does:
  // '/' is kept and '+' becomes %2B.
  EXPECT_EQ(path_style.CopySource("a b/c+d"), "/grids/a%20b/c%2Bd");
  EXPECT_EQ(SigV4Provider(path_style.settings()), "aws:amz:us-east-1:s3");
}

TEST(S3Requests, SignsPayloadHashAndSessionToken) {
  S3Settings settings = LocalSettings(false);
  const HttpRequest plain = S3RequestBuilder(settings, "grids").Make("PUT", "k", {}, "ab12");
  EXPECT_EQ(plain.method, "PUT");
  // Compares the whole list, so it also shows that no token header is sent while session_token is
  // empty. The hash is passed on as given.
  EXPECT_EQ(plain.headers, std::vector<std::string>{"x-amz-content-sha256: ab12"});
  EXPECT_EQ(S3RequestBuilder(settings, "grids").Make("GET", "k", {}).headers.front(),
            std::string("x-amz-content-sha256: ") + kEmptySha256);
  settings.session_token = "tok";
  const HttpRequest with_token = S3RequestBuilder(settings, "grids").Make("GET", "k", {});
  EXPECT_EQ(with_token.headers.back(), "x-amz-security-token: tok");
}

TEST(S3Requests, ConditionHeadersCarryTheBareEtag) {
  // An unconditional write sends no condition header even if the caller passes an etag.
  EXPECT_TRUE(ConditionHeaders(PutCondition::kAlways, "x").empty());
  EXPECT_EQ(ConditionHeaders(PutCondition::kIfAbsent, ""),
            std::vector<std::string>{"If-None-Match: *"});
  EXPECT_EQ(ConditionHeaders(PutCondition::kIfMatch, "\"abc\""),
            std::vector<std::string>{"If-Match: abc"});
  EXPECT_EQ(ConditionHeaders(PutCondition::kIfMatch, "abc"),
            std::vector<std::string>{"If-Match: abc"});
}

// Settings are read through a lookup function, so the cases supply their own variables and the
// environment of the test process plays no part.
TEST(S3Settings, ReadsGdalSettings) {
  using Env = std::map<std::string, std::string>;
  const Env keys = {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t-value"}};
  auto read = [&](Env env, S3Settings* settings, std::string* error) {
    // env is a copy, so adding the two keys leaves the case's own map as it was.
    env.insert(keys.begin(), keys.end());
    // Answers null for an unset variable. The returned pointers point into env, which lives until
    // ReadS3Settings has returned.
    const SettingLookup lookup = [&env](const char* name) -> const char* {
      auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    };
    return ReadS3Settings(lookup, settings, error);
  };
  struct Case {
    Env env;
    const char* scheme;
    const char* host;
    bool virtual_hosting;
    const char* region;
  };
  const Case cases[] = {
      {{}, "https", "s3.amazonaws.com", true, "us-east-1"},
      {{{"AWS_S3_ENDPOINT", "127.0.0.1:9000"}, {"AWS_HTTPS", "NO"}, {"AWS_VIRTUAL_HOSTING", "FALSE"}},
       "http", "127.0.0.1:9000", false, "us-east-1"},
      {{{"AWS_S3_ENDPOINT", "http://store.local:80/"}}, "http", "store.local:80", true, "us-east-1"},
      {{{"AWS_S3_ENDPOINT", "https://s.example"}, {"AWS_HTTPS", "no"}}, "https", "s.example", true,
       "us-east-1"},
      {{{"AWS_DEFAULT_REGION", "eu-west-1"}}, "https", "s3.amazonaws.com", true, "eu-west-1"},
      {{{"AWS_DEFAULT_REGION", "eu-west-1"}, {"AWS_REGION", "eu-north-1"}}, "https",
       "s3.amazonaws.com", true, "eu-north-1"},
  };
  for (const Case& c : cases) {
    S3Settings settings;
    std::string error;
    ASSERT_TRUE(read(c.env, &settings, &error)) << error;
    EXPECT_EQ(settings.scheme, c.scheme);
    EXPECT_EQ(settings.host, c.host);
    EXPECT_EQ(settings.virtual_hosting, c.virtual_hosting);
    EXPECT_EQ(settings.region, c.region);
    EXPECT_EQ(settings.secret_access_key, "s3cr3t-value");
  }
  const Env refused[] = {
      {{"AWS_HTTPS", "maybe"}},
      {{"AWS_VIRTUAL_HOSTING", "2"}},
      {{"AWS_S3_ENDPOINT", "host/path"}},
      {{"AWS_S3_ENDPOINT", "user@host"}},
      {{"AWS_S3_ENDPOINT", "http://"}},
      {{"AWS_REGION", "a:b"}},
      {{"VTR_S3_CONNECT_TIMEOUT", "0"}},
      {{"VTR_S3_STALL_TIMEOUT", "ten"}},
  };
  for (const Env& env : refused) {
    S3Settings settings;
    std::string error;
    EXPECT_FALSE(read(env, &settings, &error)) << env.begin()->first;
    // Each refused case sets a single variable, so begin() is the culprit, and the message has to
    // name it for the user to find it.
    EXPECT_NE(error.find(env.begin()->first), std::string::npos) << error;
    // The secret key was set in this lookup too; error texts may end up in logs, so no part of it
    // may appear there.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  }
  // Without the keys nothing can be signed.
  const SettingLookup empty = [](const char*) -> const char* { return nullptr; };
  S3Settings settings;
  std::string error;
  EXPECT_FALSE(ReadS3Settings(empty, &settings, &error));
  EXPECT_NE(error.find("AWS_SECRET_ACCESS_KEY"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::objstore
