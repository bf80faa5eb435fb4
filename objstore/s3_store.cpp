#include "objstore/s3_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>

#include "objstore/s3_xml.h"

namespace vantrel::objstore {
namespace {

// Error documents are short; a longer body in a message is cut here.
constexpr std::size_t kMostMessageBody = 300;

bool HeaderSafe(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"';
  });
}

StoreResult Failed(const std::string& message) {
  StoreResult result;
  result.status = StoreStatus::kError;
  result.message = message;
  return result;
}

}  // namespace

bool S3Store::Refused(const char* what, const std::string& key, StoreResult* result) const {
  if (!key.empty()) return false;
  // An empty key would name the bucket itself (a PUT there asks to create the bucket).
  *result = Failed(std::string("S3 ") + what + " " + builder_.bucket() + ": no object key");
  return true;
}

S3Store::S3Store(const S3Settings& settings, std::string bucket)
    : builder_(settings, std::move(bucket)), client_(settings) {}

StoreResult S3Store::Send(const char* what, const std::string& key, const HttpRequest& request,
                          const HttpPayload* payload, HttpResponse* response,
                          std::string* body) {
  StoreResult result;
  const std::string subject =
      std::string("S3 ") + what + " " + builder_.bucket() + (key.empty() ? "" : "/" + key);
  if (!client_.Perform(request, payload, response, body)) {
    result.status = StoreStatus::kError;
    result.message = subject + ": " + response->transport_error;
    body->clear();
    return result;
  }
  result.http_status = static_cast<int>(response->status);
  result.etag = UnquoteEtag(response->etag);
  std::string code, message;
  const bool error_document = response->status >= 300 && ParseError(*body, &code, &message);
  result.status = MapStatus(response->status, code, *body);
  if (result.status != StoreStatus::kOk) {
    result.message = subject + ": HTTP " + std::to_string(response->status);
    if (error_document) {
      result.message += " " + code + (message.empty() ? "" : ": " + message);
    } else if (!body->empty()) {
      result.message += ": " + body->substr(0, kMostMessageBody);
    }
    body->clear();
  }
  return result;
}

StoreResult S3Store::Get(const std::string& key, std::string* body) {
  StoreResult refused;
  if (Refused("GET", key, &refused)) return body->clear(), refused;
  HttpResponse response;
  return Send("GET", key, builder_.Make("GET", key, {}), nullptr, &response, body);
}

StoreResult S3Store::GetRange(const std::string& key, std::uint64_t offset,
                              std::uint64_t length, std::string* body) {
  body->clear();
  StoreResult refused;
  if (Refused("GET", key, &refused)) return refused;
  if (length == 0) {
    // No Range header names zero bytes; the answer still says whether the object is there.
    ObjectInfo info;
    return Head(key, &info);
  }
  const std::uint64_t last =
      length - 1 > std::numeric_limits<std::uint64_t>::max() - offset ? 
          std::numeric_limits<std::uint64_t>::max() : offset + length - 1;
  HttpRequest request = builder_.Make("GET", key, {});
  request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                            std::to_string(last));
  HttpResponse response;
  StoreResult result = Send("GET", key, request, nullptr, &response, body);
  if (result.http_status == 416) {
    // The object is there but ends at or before `offset`.
    result.status = StoreStatus::kOk;
    result.message.clear();
  } else if (result.ok() && response.status == 200) {
    // A store that ignores Range sends the whole object: keep the range of it.
    *body = offset >= body->size() ? std::string() : body->substr(offset, length);
  }
  return result;
}

StoreResult S3Store::Head(const std::string& key, ObjectInfo* info) {
  StoreResult refused;
  if (Refused("HEAD", key, &refused)) return refused;
  HttpResponse response;
  std::string body;
  StoreResult result = Send("HEAD", key, builder_.Make("HEAD", key, {}), nullptr, &response,
                            &body);
  if (!result.ok()) return result;
  *info = ObjectInfo();
  info->key = key;
  info->size = response.content_length < 0 ? 0 : static_cast<std::uint64_t>(response.content_length);
  info->etag = result.etag;
  const time_t mtime = curl_getdate(response.last_modified.c_str(), nullptr);
  info->mtime_s = mtime < 0 ? 0 : static_cast<std::int64_t>(mtime);
  return result;
}

StoreResult S3Store::Put(const std::string& key, const void* data, std::size_t size,
                         PutCondition condition, const std::string& etag) {
  StoreResult refused;
  if (Refused("PUT", key, &refused)) return refused;
  if (condition == PutCondition::kIfMatch && (UnquoteEtag(etag).empty() || !HeaderSafe(UnquoteEtag(etag)))) {
    return Failed("S3 PUT " + builder_.bucket() + "/" + key + ": not an ETag to match: \"" +
                  etag + "\"");
  }
  HttpRequest request = builder_.Make("PUT", key, {}, Sha256Hex(data, size));
  for (std::string& header : ConditionHeaders(condition, etag)) {
    request.headers.push_back(std::move(header));
  }
  HttpPayload payload;
  payload.data = static_cast<const char*>(data);
  payload.size = size;
  HttpResponse response;
  std::string body;
  StoreResult result = Send("PUT", key, request, &payload, &response, &body);
  if (condition == PutCondition::kAlways) return result;
  if (result.status == StoreStatus::kPreconditionFailed) {
    // radosgw answers 412 also when there is no object to match: tell that case apart.
    ObjectInfo info;
    const StoreResult found = Head(key, &info);
    if (condition == PutCondition::kIfMatch && found.status == StoreStatus::kNotFound) {
      return found;
    }
  } else if (result.status == StoreStatus::kError && result.http_status == 500) {
    // radosgw cancels the losers of a race inside the gateway (ECANCELED), and sends that as
    // 500 UnknownError, with nothing in the answer to tell it from another fault. The winner
    // may not have landed yet when the loser hears, so a HEAD cannot tell either. A
    // conditional PUT answered 500 is therefore a lost race: the write did not land, which
    // holds for a real fault too (the caller retries or gives up; it never takes it for done).
    result.status = StoreStatus::kPreconditionFailed;
  }
  return result;
}

StoreResult S3Store::Delete(const std::string& key) {
  StoreResult refused;
  if (Refused("DELETE", key, &refused)) return refused;
  ObjectInfo info;
  StoreResult found = Head(key, &info);
  if (!found.ok()) return found;
  HttpResponse response;
  std::string body;
  return Send("DELETE", key, builder_.Make("DELETE", key, {}), nullptr, &response, &body);
}

StoreResult S3Store::Copy(const std::string& from_key, const std::string& to_key) {
  StoreResult refused;
  if (Refused("COPY", from_key, &refused) || Refused("COPY", to_key, &refused)) return refused;
  HttpRequest request = builder_.Make("PUT", to_key, {});
  request.headers.push_back("x-amz-copy-source: " + builder_.CopySource(from_key));
  HttpPayload none;
  HttpResponse response;
  std::string body;
  StoreResult result = Send("COPY", from_key + " to " + to_key, request, &none, &response,
                            &body);
  if (!result.ok()) return result;
  // A copy may fail after its 200 was sent: the body then holds an error document.
  std::string error;
  if (!ParseResultEtag(body, "CopyObjectResult", &result.etag, &error)) {
    result.status = StoreStatus::kError;
    result.message = "S3 COPY " + builder_.bucket() + "/" + from_key + " to " + to_key + ": " + error;
  }
  return result;
}

StoreResult S3Store::List(const std::string& prefix, const std::string& delimiter,
                          std::vector<ObjectInfo>* objects,
                          std::vector<std::string>* common_prefixes) {
  objects->clear();
  common_prefixes->clear();
  std::string token;
  StoreResult result;
  while (true) {
    QueryParams params = {{"list-type", "2"},
                          {"prefix", prefix},
                          {"max-keys", std::to_string(builder_.settings().list_page_size)},
                          {"encoding-type", "url"}};
    if (!delimiter.empty()) params.emplace_back("delimiter", delimiter);
    if (!token.empty()) params.emplace_back("continuation-token", token);
    HttpResponse response;
    std::string body;
    result = Send("LIST", prefix, builder_.Make("GET", "", params), nullptr, &response, &body);
    if (!result.ok()) return result;
    ListPage page;
    std::string error;
    if (!ParseListPage(body, &page, &error)) {
      return Failed("S3 LIST " + builder_.bucket() + "/" + prefix + ": " + error);
    }
    objects->insert(objects->end(), page.objects.begin(), page.objects.end());
    common_prefixes->insert(common_prefixes->end(), page.common_prefixes.begin(),
                            page.common_prefixes.end());
    if (!page.truncated) break;
    // A store that hands back the token it was given would page forever.
    if (page.next_token == token) {
      return Failed("S3 LIST " + builder_.bucket() + "/" + prefix +
                    ": the store repeats its continuation token");
    }
    token = page.next_token;
  }
  result.etag.clear();
  return result;
}

std::string S3Store::ReadPath(const std::string& key) const {
  return "/vsis3/" + builder_.bucket() + "/" + key;
}

}  // namespace vantrel::objstore
