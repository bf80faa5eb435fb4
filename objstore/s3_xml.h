#pragma once
// The few XML documents an S3 store exchanges, read and written without a general XML library:
// a small reader that builds the element tree of a document (elements, text, character and
// the five predefined entities, CDATA, comments, processing instructions; attributes and
// namespace prefixes are skipped; a DOCTYPE is refused, so no document defines entities), and
// on it the readers of listing pages, errors, multipart uploads and copies.

#include <cstdint>
#include <string>
#include <vector>

#include "objstore/object_store.h"

namespace vantrel::objstore {

struct XmlElement {
  std::string name;  // the local name (a namespace prefix dropped)
  std::string text;  // the character data directly inside, entities decoded
  std::vector<XmlElement> children;

  // The first child named `child`, or null.
  const XmlElement* Child(const std::string& child) const;
  // The text of the first child named `child`; empty when there is none.
  std::string ChildText(const std::string& child) const;
};

// The tree of `document` into *root. False with *error saying where it is malformed (nesting
// deeper than 64 counts as malformed).
bool ParseXml(const std::string& document, XmlElement* root, std::string* error);

// One page of a ListObjectsV2 answer. Keys and prefixes are decoded when the page says they
// were URL-encoded (EncodingType url).
struct ListPage {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_token;  // NextContinuationToken, when truncated
};
bool ParseListPage(const std::string& document, ListPage* page, std::string* error);

// The Code and Message of an S3 error document; false when `document` is not one.
bool ParseError(const std::string& document, std::string* code, std::string* message);

// The UploadId of an InitiateMultipartUploadResult.
bool ParseUploadId(const std::string& document, std::string* upload_id, std::string* error);

// The ETag (unquoted) of a CopyObjectResult or CompleteMultipartUploadResult. A store may answer
// a copy or a completion with status 200 and an error document: that is false, with the
// error's code and message in *error.
bool ParseResultEtag(const std::string& document, const std::string& root_name,
                     std::string* etag, std::string* error);

// The body of CompleteMultipartUpload for parts 1..N with these ETags.
std::string CompleteMultipartBody(const std::vector<std::string>& part_etags);

// `text` with & < > " ' written as entities.
std::string XmlEscape(const std::string& text);

// An ISO 8601 UTC time as listings give it ("2027-01-04T09:51:43.733Z") in seconds since the
// epoch; 0 when it does not parse.
std::int64_t ParseIsoTime(const std::string& text);

}  // namespace vantrel::objstore
