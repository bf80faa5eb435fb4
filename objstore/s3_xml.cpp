/*
 * Turns the XML answers of an S3 store into element trees and then into plain structs, and writes
 * the body that completes a multipart upload. Reader descends recursively over the text with one
 * cursor, pos_, which only moves forward; the first fault writes its byte offset to *error, and
 * false is passed up through every caller. The typed readers, apart from ParseError, go through
 * ParseRoot, which parses, checks the root's name and, on a mismatch, parses again to see whether
 * the store sent an error document. Elements are looked up by local name, so their order rarely
 * matters.
 */
#include "objstore/s3_xml.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "objstore/s3_request.h"

namespace vantrel::objstore {
namespace {

// Bounds the recursion of Element, and so the stack a document can use. The root is depth 0, so 64
// nested levels pass and the 65th is refused.
constexpr int kMostDepth = 64;

bool NameChar(char c) {
  return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=');
}

// Does no range check: Entity has already refused zero, surrogates and anything above 0x10FFFF.
// For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(unsigned long code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A reader over the document; every step checks what is left.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Document(XmlElement* root, std::string* error) {
    bool have_root = false;
    while (true) {
      SkipBlanks();
      if (pos_ == text_.size()) break;
      if (!Looking("<")) return Fail("text outside the root element", error);
      // Must come before the "<!" test below, which a comment would match as well.
      if (Looking("<?") || Looking("<!--")) {
        if (!SkipMarkup(error)) return false;
        continue;
      }
      if (Looking("<!")) return Fail("a DOCTYPE or other declaration", error);
      if (have_root) return Fail("a second root element", error);
      if (!Element(root, 0, error)) return false;
      have_root = true;
    }
    return have_root || Fail("no root element", error);
  }

 private:
  bool Fail(const std::string& what, std::string* error) {
    *error = "malformed XML at byte " + std::to_string(pos_) + ": " + what;
    return false;
  }

  // compare() clamps to the bytes that are left, so a tail shorter than `lead` is simply unequal.
  // It would throw if pos_ were past the end, so pos_ must stay at or below text_.size().
  bool Looking(const char* lead) const { return text_.compare(pos_, std::strlen(lead), lead) == 0; }

  void SkipBlanks() {
    // strchr also finds the string's terminator, so a NUL byte in the document would count as a
    // blank without the extra test.
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr &&
           text_[pos_] != '\0') {
      ++pos_;
    }
  }

  // Skips past `end`, which must come.
  bool SkipPast(const char* end, std::string* error) {
    const std::size_t at = text_.find(end, pos_);
    if (at == std::string::npos) return Fail(std::string("no closing ") + end, error);
    pos_ = at + std::strlen(end);
    return true;
  }

  // A processing instruction or a comment.
  bool SkipMarkup(std::string* error) {
    return Looking("<?") ? SkipPast("?>", error) : SkipPast("-->", error);
  }

  bool Name(std::string* name, std::string* error) {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && NameChar(text_[pos_])) ++pos_;
    if (pos_ == begin) return Fail("an empty name", error);
    *name = text_.substr(begin, pos_ - begin);
    // Drops the namespace prefix, so "s3:Key" becomes "Key". End tags come through here too, so
    // Element compares local names.
    const std::size_t colon = name->rfind(':');
    if (colon != std::string::npos) name->erase(0, colon + 1);
    return true;
  }

  // Attributes, skipped up to the end of the start tag; *empty when it ends in "/>".
  bool SkipAttributes(bool* empty, std::string* error) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // A quoted value is jumped over whole, so a ">" or "/>" inside it does not end the tag, as
      // in <a x="1>2">.
      if (c == '"' || c == '\'') {
        const std::size_t close = text_.find(c, pos_ + 1);
        if (close == std::string::npos) return Fail("an unclosed attribute value", error);
        pos_ = close + 1;
      } else if (c == '>') {
        ++pos_;
        *empty = false;
        return true;
      } else if (Looking("/>")) {
        pos_ += 2;
        *empty = true;
        return true;
      } else {
        ++pos_;
      }
    }
    return Fail("an unclosed start tag", error);
  }

  bool Entity(std::string* out, std::string* error) {
    const std::size_t semicolon = text_.find(';', pos_);
    // Allows at most 11 characters between "&" and ";". The longest plain references, such as
    // "#x10FFFF", need 8, and a stray "&" is not paired with a semicolon far down the text.
    if (semicolon == std::string::npos || semicolon - pos_ > 12) {
      return Fail("an unterminated entity", error);
    }
    const std::string name = text_.substr(pos_ + 1, semicolon - pos_ - 1);
    static const struct {
      const char* name;
      char value;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& named : kNamed) {
      if (name == named.name) {
        *out += named.value;
        pos_ = semicolon + 1;
        return true;
      }
    }
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      char* end = nullptr;
      // On overflow strtoul returns ULONG_MAX, which the upper bound below refuses. It would also
      // accept a leading sign, hence the tests on digits[0].
      const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      const bool valid = !digits.empty() && *end == '\0' && digits[0] != '-' &&
                         digits[0] != '+' && code > 0 && code <= 0x10FFFF &&
                         !(code >= 0xD800 && code <= 0xDFFF);
      if (valid) {
        AppendUtf8(code, out);
        pos_ = semicolon + 1;
        return true;
      }
    }
    return Fail("an unknown entity &" + name + ";", error);
  }

  // An element whose "<" is at pos_, its content and its end tag.
  bool Element(XmlElement* element, int depth, std::string* error) {
    if (depth >= kMostDepth) return Fail("elements nested too deep", error);
    ++pos_;
    if (!Name(&element->name, error)) return false;
    bool empty = false;
    if (!SkipAttributes(&empty, error)) return false;
    if (empty) return true;
    // Text on both sides of a child goes into the same string: <a>x<b/>y</a> gives "xy". Line
    // breaks and indentation between children are kept there too.
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '&') {
        if (!Entity(&element->text, error)) return false;
      } else if (c != '<') {
        element->text += c;
        ++pos_;
      } else if (Looking("</")) {
        pos_ += 2;
        std::string name;
        if (!Name(&name, error)) return false;
        SkipBlanks();
        if (name != element->name || !Looking(">")) {
          return Fail("</" + name + "> closes <" + element->name + ">", error);
        }
        ++pos_;
        return true;
      } else if (Looking("<![CDATA[")) {
        // Tested before "<!", which would refuse it. The content is copied raw, with no entity
        // decoding: 9 is the length of the opening mark and 3 that of "]]>". With <![CDATA[a&b]]>
        // at byte 0, end is 12 and the 3 bytes from 9 are appended.
        const std::size_t end = text_.find("]]>", pos_);
        if (end == std::string::npos) return Fail("an unclosed CDATA section", error);
        element->text.append(text_, pos_ + 9, end - pos_ - 9);
        pos_ = end + 3;
      } else if (Looking("<?") || Looking("<!--")) {
        if (!SkipMarkup(error)) return false;
      } else if (Looking("<!")) {
        return Fail("a declaration inside an element", error);
      } else {
        // The child is built in place. The reference to back() stays valid during the call because
        // the recursion only adds to the child's own vector, not to this one.
        element->children.emplace_back();
        if (!Element(&element->children.back(), depth + 1, error)) return false;
      }
    }
    return Fail("<" + element->name + "> is not closed", error);
  }

  // Held by reference, so the document must outlive the Reader.
  const std::string& text_;
  std::size_t pos_ = 0;
};

bool ParseRoot(const std::string& document, const std::string& root_name, XmlElement* root,
               std::string* error) {
  if (!ParseXml(document, root, error)) return false;
  if (root->name == root_name) return true;
  std::string code, message;
  // An error document replaces the plain mismatch message with the store's own code and message,
  // e.g. "NoSuchKey: ...". ParseError leaves both strings alone when it returns false.
  if (ParseError(document, &code, &message)) {
    *error = code + (message.empty() ? "" : ": " + message);
  } else {
    *error = "the answer is <" + root->name + ">, not <" + root_name + ">";
  }
  return false;
}

// Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
// 18446744073709551615, so strtoull cannot overflow. The digit test also keeps out the signs and
// blanks strtoull would accept.
bool ParseSize(const std::string& text, std::uint64_t* size) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *size = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

const XmlElement* XmlElement::Child(const std::string& child) const {
  for (const XmlElement& element : children) {
    if (element.name == child) return &element;
  }
  return nullptr;
}

std::string XmlElement::ChildText(const std::string& child) const {
  const XmlElement* element = Child(child);
  return element == nullptr ? std::string() : element->text;
}

// Clears *root first, so nothing from an earlier parse survives. After a failure it may hold the
// part of the tree read so far.
bool ParseXml(const std::string& document, XmlElement* root, std::string* error) {
  *root = XmlElement();
  return Reader(document).Document(root, error);
}

// *page is reset only once the root is known to be right. A later failure can leave it partly
// filled, so use it only when this returns true.
bool ParseListPage(const std::string& document, ListPage* page, std::string* error) {
  XmlElement root;
  if (!ParseRoot(document, "ListBucketResult", &root, error)) return false;
  *page = ListPage();
  // Looked up before the loop, so the keys are decoded correctly even if EncodingType comes after
  // them in the document.
  const bool encoded = root.ChildText("EncodingType") == "url";
  // Keys as the page gives them, decoded when it says they were encoded.
  auto decode = [&](const std::string& text, std::string* out) {
    // The comma operator assigns first and then returns true.
    if (!encoded) return *out = text, true;
    if (UriDecode(text, out)) return true;
    *error = "a listed key is not URL-encoded: " + text;
    return false;
  };
  for (const XmlElement& child : root.children) {
    if (child.name == "Contents") {
      ObjectInfo info;
      if (!decode(child.ChildText("Key"), &info.key)) return false;
      // A missing Key or Size arrives here as empty text, and either one fails the whole page.
      if (info.key.empty() || !ParseSize(child.ChildText("Size"), &info.size)) {
        *error = "a listed object without a key or a size";
        return false;
      }
      info.etag = UnquoteEtag(child.ChildText("ETag"));
      // An unreadable time becomes 0 and does not fail the page.
      info.mtime_s = ParseIsoTime(child.ChildText("LastModified"));
      page->objects.push_back(std::move(info));
    } else if (child.name == "CommonPrefixes") {
      std::string prefix;
      if (!decode(child.ChildText("Prefix"), &prefix)) return false;
      page->common_prefixes.push_back(std::move(prefix));
    }
  }
  page->truncated = root.ChildText("IsTruncated") == "true";
  page->next_token = root.ChildText("NextContinuationToken");
  // Without a token the caller could not ask for the next page and might take a partial listing
  // for a full one.
  if (page->truncated && page->next_token.empty()) {
    *error = "a truncated listing without a continuation token";
    return false;
  }
  return true;
}

bool ParseError(const std::string& document, std::string* code, std::string* message) {
  XmlElement root;
  std::string ignored;
  if (!ParseXml(document, &root, &ignored) || root.name != "Error") return false;
  *code = root.ChildText("Code");
  *message = root.ChildText("Message");
  return true;
}

bool ParseUploadId(const std::string& document, std::string* upload_id, std::string* error) {
  XmlElement root;
  if (!ParseRoot(document, "InitiateMultipartUploadResult", &root, error)) return false;
  *upload_id = root.ChildText("UploadId");
  if (!upload_id->empty()) return true;
  *error = "no UploadId in the answer";
  return false;
}

bool ParseResultEtag(const std::string& document, const std::string& root_name,
                     std::string* etag, std::string* error) {
  XmlElement root;
  if (!ParseRoot(document, root_name, &root, error)) return false;
  *etag = UnquoteEtag(root.ChildText("ETag"));
  return true;
}

// Part numbers come from the position, so part_etags must be in part order: index 0 is part 1.
// Pass the ETags unquoted, since the quotes are added here.
std::string CompleteMultipartBody(const std::vector<std::string>& part_etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < part_etags.size(); ++i) {
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
            XmlEscape(part_etags[i]) + "\"</ETag></Part>";
  }
  return body + "</CompleteMultipartUpload>";
}

// Each input character is replaced once and the output is not scanned again, so "&lt;" becomes
// "&amp;lt;" and Entity restores the original.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::int64_t ParseIsoTime(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n does not add to the result, so 6 means all six fields were read. The fraction after the
  // seconds is ignored.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return 0;
  }
  // tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0. timegm reads the
  // fields as UTC, whatever the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace vantrel::objstore
