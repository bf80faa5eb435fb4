/*
 * Fills an S3Settings from named text values fetched through a lookup function, the process
 * environment's or a caller's own. The scheme depends on order: AWS_HTTPS sets it first, then an
 * endpoint with a scheme of its own overrides it. An unset or empty endpoint, region or timeout
 * leaves its field as it was. Reading stops at the first bad setting with *error filled, and
 * fields set before it stay changed.
 */
#include "objstore/s3_settings.h"

#include <strings.h>

#include <cstdlib>

namespace vantrel::objstore {
namespace {

std::string Text(const SettingLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A yes/no setting as GDAL spells them; false when `text` is neither.
bool ParseFlag(const std::string& text, bool* flag) {
  static const char* const kYes[] = {"YES", "TRUE", "ON", "1"};
  static const char* const kNo[] = {"NO", "FALSE", "OFF", "0"};
  for (const char* word : kYes) {
    // The return value says the word was recognised, not what it means: "off" returns true with
    // *flag false.
    if (strcasecmp(text.c_str(), word) == 0) return *flag = true, true;
  }
  for (const char* word : kNo) {
    if (strcasecmp(text.c_str(), word) == 0) return *flag = false, true;
  }
  return false;
}

bool ReadFlag(const SettingLookup& lookup, const char* name, bool* flag, std::string* error) {
  const std::string text = Text(lookup, name);
  if (text.empty() || ParseFlag(text, flag)) return true;
  *error = std::string(name) + "=\"" + text + "\" is not valid: it must be YES or NO";
  return false;
}

bool ReadSeconds(const SettingLookup& lookup, const char* name, long* seconds,
                 std::string* error) {
  const std::string text = Text(lookup, name);
  if (text.empty()) return true;
  // Six digits at most keep strtol far from overflow, and the digit check refuses the signs and
  // blanks strtol would accept. "000010" gives 10; "0" fails the > 0 test.
  bool digits = text.size() <= 6;
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits && std::strtol(text.c_str(), nullptr, 10) > 0) {
    *seconds = std::strtol(text.c_str(), nullptr, 10);
    return true;
  }
  *error = std::string(name) + "=\"" + text +
           "\" is not valid: it must be a whole number of seconds from 1 to 999999";
  return false;
}

// AWS_S3_ENDPOINT: host[:port], optionally led by a scheme (which then decides http or https).
bool ReadEndpoint(const SettingLookup& lookup, S3Settings* settings, std::string* error) {
  std::string endpoint = Text(lookup, "AWS_S3_ENDPOINT");
  if (endpoint.empty()) return true;
  for (const char* scheme : {"http", "https"}) {
    const std::string lead = std::string(scheme) + "://";
    if (endpoint.compare(0, lead.size(), lead) == 0) {
      settings->scheme = scheme;
      endpoint.erase(0, lead.size());
    }
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const bool plain = !endpoint.empty() &&
                     endpoint.find_first_of("/?#@ \t\r\n") == std::string::npos;
  if (!plain) {
    *error = "AWS_S3_ENDPOINT=\"" + Text(lookup, "AWS_S3_ENDPOINT") +
             "\" is not valid: it must be host[:port], optionally led by http:// or https://";
    return false;
  }
  settings->host = endpoint;
  return true;
}

}  // namespace

bool ReadS3Settings(S3Settings* settings, std::string* error) {
  return ReadS3Settings([](const char* name) { return std::getenv(name); }, settings, error);
}

bool ReadS3Settings(const SettingLookup& lookup, S3Settings* settings, std::string* error) {
  // Starts true, so an unset AWS_HTTPS gives https whatever scheme *settings held.
  bool https = true;
  if (!ReadFlag(lookup, "AWS_HTTPS", &https, error)) return false;
  settings->scheme = https ? "https" : "http";
  if (!ReadEndpoint(lookup, settings, error)) return false;
  if (!ReadFlag(lookup, "AWS_VIRTUAL_HOSTING", &settings->virtual_hosting, error)) return false;
  settings->access_key_id = Text(lookup, "AWS_ACCESS_KEY_ID");
  settings->secret_access_key = Text(lookup, "AWS_SECRET_ACCESS_KEY");
  if (settings->access_key_id.empty() || settings->secret_access_key.empty()) {
    *error = "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must both be set to reach an S3 store";
    return false;
  }
  settings->session_token = Text(lookup, "AWS_SESSION_TOKEN");
  // AWS_REGION comes last and so overwrites the other. Each value that is set gets checked, so a
  // bad AWS_DEFAULT_REGION fails even when AWS_REGION is good.
  for (const char* name : {"AWS_DEFAULT_REGION", "AWS_REGION"}) {
    const std::string region = Text(lookup, name);
    if (region.empty()) continue;
    // The region goes into libcurl's "aws:amz:REGION:s3".
    if (region.find_first_of(": \t\r\n") != std::string::npos) {
      *error = std::string(name) + "=\"" + region + "\" is not valid: it must hold no ':' or blank";
      return false;
    }
    settings->region = region;
  }
  return ReadSeconds(lookup, "VTR_S3_CONNECT_TIMEOUT", &settings->connect_timeout_s, error) &&
         ReadSeconds(lookup, "VTR_S3_STALL_TIMEOUT", &settings->stall_timeout_s, error);
}

}  // namespace vantrel::objstore
