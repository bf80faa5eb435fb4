// The XML an S3 store answers with: listing pages as radosgw and AWS write them, errors,
// multipart and copy results, and documents that must be refused rather than misread.
#include <gtest/gtest.h>

#include "objstore/s3_xml.h"

namespace vantrel::objstore {
namespace {

// Opens a listing page and leaves its root element unclosed. `Page` appends the end tag, and the
// "truncated document" case uses this text without it.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";

// `inside` goes in verbatim, so a case must write its own entities and percent-encoding.
std::string Page(const std::string& inside) { return kHead + inside + "</ListBucketResult>"; }

// One listed object. The key is neither escaped nor URL-encoded here, which lets a case pick its
// exact spelling, broken ones included: "" gives an empty `Key` element and "a&#0;b" a forbidden
// character reference.
std::string Contents(const std::string& key, const std::string& size = "6",
                     const std::string& etag = "&quot;b194&quot;") {
  return "<Contents><Key>" + key + "</Key><LastModified>2027-01-04T09:51:43.733Z</LastModified>"
         "<ETag>" + etag + "</ETag><Size>" + size + "</Size><StorageClass>STANDARD</StorageClass>"
         "</Contents>";
}

TEST(S3ListPage, ReadsPages) {
  // `document` is the raw page; the other fields hold the decoded values, with keys and prefixes
  // in document order.
  struct Case {
    const char* what;
    std::string document;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    bool truncated;
    std::string token;
  };
  // Percent-decoding belongs to pages that declare `EncodingType` url: there `t/x%2By%26z` must
  // come out as `t/x+y&z`. The token on that page has only its entity resolved, and its plus sign
  // stays a plus, not a space. The last case mixes an `s3:` root with unprefixed `Contents`, so
  // elements have to match by local name.
  const Case cases[] = {
      {"empty", Page("<Name>grids</Name><Prefix></Prefix><KeyCount>0</KeyCount>"
                     "<IsTruncated>false</IsTruncated>"),
       {}, {}, false, ""},
      {"url-encoded keys, spaces and unicode; the request's own Prefix is no common prefix",
       Page("<EncodingType>url</EncodingType><Prefix>t%2F</Prefix>" + Contents("t/a%20b") +
            Contents("t/caf%C3%A9") + Contents("t/x%2By%26z") +
            "<CommonPrefixes><Prefix>t/sub%20dir/</Prefix></CommonPrefixes>"
            "<IsTruncated>true</IsTruncated><NextContinuationToken>t/x+y&amp;z</NextContinuationToken>"),
       {"t/a b", "t/caf\xc3\xa9", "t/x+y&z"}, {"t/sub dir/"}, true, "t/x+y&z"},
      {"plain keys with entities, character references, CDATA and comments",
       Page(Contents("a&amp;b&lt;c&gt;&apos;&quot;") + Contents("&#233;&#x4E2D;") +
            Contents("<![CDATA[x<y]]>") + "<!-- note -->" +
            "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
            "<CommonPrefixes><Prefix>q/</Prefix></CommonPrefixes>"
            "<IsTruncated>false</IsTruncated>"),
       {"a&b<c>'\"", "\xc3\xa9\xe4\xb8\xad", "x<y"}, {"p/", "q/"}, false, ""},
      {"namespace prefixes and self-closing elements",
       "<s3:ListBucketResult xmlns:s3=\"u\"><s3:Prefix/>" + Contents("k") +
           "<s3:IsTruncated>false</s3:IsTruncated></s3:ListBucketResult>",
       {"k"}, {}, false, ""},
  };
  for (const Case& c : cases) {
    // A fresh page and error for each case, so nothing left by an earlier parse can satisfy a
    // later check.
    ListPage page;
    std::string error;
    ASSERT_TRUE(ParseListPage(c.document, &page, &error)) << c.what << ": " << error;
    std::vector<std::string> keys;
    // Collecting the keys first lets one comparison cover their number, order and spelling.
    for (const ObjectInfo& info : page.objects) keys.push_back(info.key);
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ(page.common_prefixes, c.prefixes) << c.what;
    EXPECT_EQ(page.truncated, c.truncated) << c.what;
    EXPECT_EQ(page.next_token, c.token) << c.what;
  }
}

TEST(S3ListPage, ReadsObjectFields) {
  ListPage page;
  std::string error;
  // The size is 2^36, too large for 32 bits, so a narrowed size would show up here. The ETag
  // arrives as `&quot;9a-2&quot;` and is expected without its quotes.
  ASSERT_TRUE(ParseListPage(Page(Contents("k", "68719476736", "&quot;9a-2&quot;") +
                                 "<IsTruncated>false</IsTruncated>"),
                            &page, &error))
      << error;
  // Must be an ASSERT, because the lines below index the first object.
  ASSERT_EQ(page.objects.size(), 1u);
  EXPECT_EQ(page.objects[0].size, 68719476736u);
  EXPECT_EQ(page.objects[0].etag, "9a-2");
  // `Contents` writes the time as 09:51:43.733Z; the fraction is dropped, not rounded up to 44.
  EXPECT_EQ(page.objects[0].mtime_s, 1799056303);  // 2027-01-04T09:51:43Z
}

TEST(S3ListPage, RefusesMalformedPages) {
  // The cases cover broken XML, forbidden references, and well-formed documents with missing or
  // unusable values. `a%zz` is refused because its page declares url encoding first; without that,
  // the percent sign would be ordinary key text.
  const struct {
    const char* what;
    std::string document;
  } cases[] = {
      {"not XML", "<html>"},
      {"truncated document", std::string(kHead) + Contents("k")},
      {"mismatched end tag", Page("<Contents><Key>k</Size></Contents>")},
      {"unknown entity", Page(Contents("a&nbsp;b"))},
      {"unterminated entity", Page(Contents("a&amp b"))},
      {"character reference zero", Page(Contents("a&#0;b"))},
      {"surrogate reference", Page(Contents("a&#xD800;b"))},
      {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY e \"k\">]>" + Page(Contents("&e;"))},
      {"an object without a size", Page("<Contents><Key>k</Key></Contents>")},
      {"an object with a negative size", Page(Contents("k", "-1"))},
      {"an object without a key", Page(Contents(""))},
      {"a truncated page without a token", Page("<IsTruncated>true</IsTruncated>")},
      {"a bad URL encoding", Page("<EncodingType>url</EncodingType>" + Contents("a%zz"))},
      {"an error document", "<Error><Code>AccessDenied</Code></Error>"},
      {"elements nested too deep", std::string(1000, '<') + "x"},
      {"two roots", Page("") + Page("")},
  };
  for (const auto& c : cases) {
    ListPage page;
    std::string error;
    EXPECT_FALSE(ParseListPage(c.document, &page, &error)) << c.what;
    // A refusal must also explain itself, as `error` is the caller's only account of what went
    // wrong.
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // These 100 elements are never closed, so the parse would fail even without a depth limit. The
  // search for "deep" in the message is what proves that the limit stopped it.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  XmlElement root;
  std::string error;
  EXPECT_FALSE(ParseXml(deep, &root, &error));
  EXPECT_NE(error.find("deep"), std::string::npos) << error;
}

TEST(S3Documents, ReadsErrorsAndResults) {
  // These strings are shared by the calls below, so each result has to be checked before the next
  // call reuses them.
  std::string code, message, value, error;
  EXPECT_TRUE(ParseError("<?xml version=\"1.0\"?><Error><Code>PreconditionFailed</Code>"
                         "<Message>a &amp; b</Message><RequestId>tx1</RequestId></Error>",
                         &code, &message));
  EXPECT_EQ(code, "PreconditionFailed");
  EXPECT_EQ(message, "a & b");
  // `ParseError` has no error output: an empty body and a document with another root both just
  // return false.
  EXPECT_FALSE(ParseError("", &code, &message));
  EXPECT_FALSE(ParseError("<ListBucketResult/>", &code, &message));

  EXPECT_TRUE(ParseUploadId("<InitiateMultipartUploadResult><Bucket>g</Bucket><Key>k</Key>"
                            "<UploadId>2~1vm3</UploadId></InitiateMultipartUploadResult>",
                            &value, &error));
  EXPECT_EQ(value, "2~1vm3");
  // The right root is not enough; without an `UploadId` the call fails.
  EXPECT_FALSE(ParseUploadId("<InitiateMultipartUploadResult/>", &value, &error));

  // The caller names the root it expects, here `CopyObjectResult`, and gets the ETag back without
  // quotes.
  EXPECT_TRUE(ParseResultEtag("<CopyObjectResult><LastModified>x</LastModified>"
                              "<ETag>&quot;abc&quot;</ETag></CopyObjectResult>",
                              "CopyObjectResult", &value, &error));
  EXPECT_EQ(value, "abc");
  // A copy that failed after its 200 went out.
  EXPECT_FALSE(ParseResultEtag("<Error><Code>InternalError</Code><Message>m</Message></Error>",
                               "CopyObjectResult", &value, &error));
  // An `Error` root in place of the expected one is reported as its code and message joined by a
  // colon.
  EXPECT_EQ(error, "InternalError: m");
}

TEST(S3Documents, WritesCompletion) {
  // Part numbers come from positions in the list, starting at 1. Each ETag is wrapped in literal
  // quotes while its own `<` is escaped, so `e<2` becomes `"e&lt;2"`.
  EXPECT_EQ(CompleteMultipartBody({"e1", "e<2"}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e&lt;2\"</ETag></Part>"
            "</CompleteMultipartUpload>");
}

}  // namespace
}  // namespace vantrel::objstore
