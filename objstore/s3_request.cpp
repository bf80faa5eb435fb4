/*
 * Turns a method, key and query into the URL and headers of a request, and turns answers back into
 * store statuses. Make takes the path from Path and encodes and sorts the query itself; both rest
 * on UriEncode, so one set of escaping rules covers path and query. The builder keeps only its
 * settings and bucket, and its const methods build each request afresh from them.
 */
#include "objstore/s3_request.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vantrel::objstore {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Takes both cases, though UriEncode writes upper case only; -1 marks a non-digit, which makes
// UriDecode fail.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string UriEncode(const std::string& text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned first: a byte such as 0xC3 may be negative as a char and would index kHex wrongly.
    // Here 0xC3 gives digits 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool UriDecode(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *decoded += text[i];
      continue;
    }
    // In "a%4" i is 1 and i + 2 equals the size, so the cut-off escape fails; *decoded keeps the
    // "a" already written.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string UnquoteEtag(const std::string& etag) {
  std::size_t begin = etag.find_first_not_of(" \t");
  std::size_t end = etag.find_last_not_of(" \t\r\n");
  // Text that is empty or only spaces and tabs ends here. For "\r\n" begin is 0 and end is npos,
  // so the length below wraps to 0 and gives an empty string too.
  if (begin == std::string::npos) return std::string();
  std::string bare = etag.substr(begin, end - begin + 1);
  if (bare.compare(0, 2, "W/") == 0) bare.erase(0, 2);
  // The size check keeps a lone quote from counting as both ends. W/"abc" has lost its mark by
  // now, leaving "abc" to become abc.
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') {
    bare = bare.substr(1, bare.size() - 2);
  }
  return bare;
}

std::string Sha256Hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return LowerHex(digest, length);
}

std::string LowerHex(const unsigned char* bytes, std::size_t size) {
  static const char kLowerHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kLowerHex[bytes[i] >> 4];
    out += kLowerHex[bytes[i] & 15];
  }
  return out;
}

StoreStatus MapStatus(long http_status, const std::string& error_code, const std::string& body) {
  if (http_status >= 200 && http_status < 300) return StoreStatus::kOk;
  if (http_status == 404) return StoreStatus::kNotFound;
  if (http_status == 412) return StoreStatus::kPreconditionFailed;
  // A write cancelled because another raced it lost its condition as surely as a 412: radosgw
  // answers 500 with ECANCELED, AWS 409 ConditionalRequestConflict.
  const bool cancelled = error_code == "ConditionalRequestConflict" ||
                         error_code.find("ECANCELED") != std::string::npos ||
                         (error_code.empty() && body.find("ECANCELED") != std::string::npos);
  // The cancel text counts only with these two statuses; a 409 or 500 without it stays kError
  // here, and S3Store::Put widens that for conditional writes answered 500.
  if ((http_status == 409 || http_status == 500) && cancelled) {
    return StoreStatus::kPreconditionFailed;
  }
  return StoreStatus::kError;
}

S3RequestBuilder::S3RequestBuilder(S3Settings settings, std::string bucket)
    : settings_(std::move(settings)), bucket_(std::move(bucket)) {}

std::string S3RequestBuilder::Path(const std::string& key) const {
  const std::string encoded_key = UriEncode(key, /*keep_slash=*/true);
  // The bucket is in the host name here, so an empty key gives "/"; path-style gives "/BUCKET"
  // with no trailing slash.
  if (settings_.virtual_hosting) return "/" + encoded_key;
  return "/" + UriEncode(bucket_, false) + (key.empty() ? "" : "/" + encoded_key);
}

std::string S3RequestBuilder::CopySource(const std::string& key) const {
  return "/" + UriEncode(bucket_, false) + "/" + UriEncode(key, /*keep_slash=*/true);
}

std::string SigV4Provider(const S3Settings& settings) {
  return "aws:amz:" + settings.region + ":s3";
}

HttpRequest S3RequestBuilder::Make(const std::string& method, const std::string& key,
                                   QueryParams params, const std::string& payload_sha256) const {
  HttpRequest request;
  request.method = method;
  const std::string host =
      settings_.virtual_hosting ? bucket_ + "." + settings_.host : settings_.host;
  request.url = settings_.scheme + "://" + host + Path(key);
  for (auto& param : params) {
    param.first = UriEncode(param.first, false);
    param.second = UriEncode(param.second, false);
  }
  // Sorting follows encoding because the signature orders parameters by their encoded names.
  // List's set comes out as continuation-token, delimiter, encoding-type, list-type, max-keys,
  // prefix.
  std::sort(params.begin(), params.end());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // "name=" even for a value-less parameter, as the canonical query spells it.
    request.url += (i == 0 ? "?" : "&") + params[i].first + "=" + params[i].second;
  }
  request.headers.push_back("x-amz-content-sha256: " + payload_sha256);
  if (!settings_.session_token.empty()) {
    request.headers.push_back("x-amz-security-token: " + settings_.session_token);
  }
  return request;
}

std::vector<std::string> ConditionHeaders(PutCondition condition, const std::string& etag) {
  switch (condition) {
    case PutCondition::kIfAbsent:
      return {"If-None-Match: *"};
    case PutCondition::kIfMatch:
      return {"If-Match: " + UnquoteEtag(etag)};
    case PutCondition::kAlways:
      break;
  }
  return {};
}

}  // namespace vantrel::objstore
