/*
 * Keeps one constant table of environment settings and derives two things from it: a start-up
 * check of their values and the settings part of the help text. CheckSettings walks the table in
 * order, reads each variable and passes a non-empty value to that entry's validator, stopping at
 * the first refusal. SettingsHelp walks the same table and lays out each entry through Wrapped.
 * Validators only judge a value; the parsed number or address is thrown away, so nothing here
 * hands a setting on to the code that uses it.
 */
#include "shell/settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <boost/asio/ip/address_v4.hpp>

#include "net/address_filter.h"
#include "shell/farm_name.h"

namespace vantrel {
namespace {

// The cast matters because isdigit is undefined for a negative char, which a byte above 127 can
// be. An empty text passes the loop untouched, so the return refuses it.
bool AllDigits(const std::string& value) {
  for (const char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !value.empty();
}

// A whole number of at most `max`, in decimal digits only (no sign, no blanks).
bool WholeAtMost(const std::string& value, unsigned long long max) {
  // Checked first because strtoull itself skips leading blanks and takes a sign: "-1" would come
  // back as a huge number instead of failing.
  if (!AllDigits(value)) return false;
  // strtoull sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look out of range.
  errno = 0;
  const unsigned long long number = std::strtoull(value.c_str(), nullptr, 10);
  return errno == 0 && number <= max;
}

// A whole number from 1 to `kMax` (a check of the table).
template <unsigned long long kMax>
bool PositiveAtMost(const std::string& value, std::string*) {
  // The second parse needs no checks of its own, since WholeAtMost has already proved digits and
  // range. It refuses zero in any spelling: "0" and "000" fail, "007" passes.
  return WholeAtMost(value, kMax) && std::strtoull(value.c_str(), nullptr, 10) > 0;
}

constexpr auto PositiveMB = PositiveAtMost<UINT32_MAX>;

// A whole number of at most 2^40 (0 allowed).
bool WholeUpToTwoToThe40(const std::string& value, std::string*) {
  // The ull suffix is needed: shifting a 32-bit int by 40 is undefined. The limit itself,
  // 1099511627776, is accepted.
  return WholeAtMost(value, 1ull << 40);
}

// Seconds: a positive decimal number, fractions allowed, up to a billion.
bool PositiveSeconds(const std::string& value, std::string*) {
  // strtod would silently skip leading blanks, so they are refused here. front() needs a non-empty
  // value, which CheckSettings ensures.
  if (std::isspace(static_cast<unsigned char>(value.front()))) return false;
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  // The end test refuses trailing text such as "5s" and values where no number was found; isfinite
  // refuses "inf" and "nan", which strtod accepts. "0.5" and "1e3" pass.
  return *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= 1e9;
}

bool SenderCount(const std::string& value, std::string*) { return WholeAtMost(value, 64); }

// Compares the text, not the number, so "01" is refused.
bool OneOrTwo(const std::string& value, std::string*) { return value == "1" || value == "2"; }

bool ZeroOrOne(const std::string& value, std::string*) { return value == "0" || value == "1"; }

bool IPv4Address(const std::string& value, std::string*) {
  // With an error_code argument the parser reports a malformed address here instead of throwing.
  boost::system::error_code error;
  boost::asio::ip::make_address_v4(value, error);
  return !error;
}

// The parsed filter is only scratch. What counts is the verdict and the parser's reason in `why`,
// which CheckSettings prefers to the entry's general wording.
bool AddressList(const std::string& value, std::string* why) {
  CAddressFilter filter;
  return CAddressFilter::Parse(value, &filter, why);
}

bool FarmName(const std::string& value, std::string*) { return IsFarmName(value); }

const char* const kSeconds = "a positive number of seconds (fractions allowed)";
const char* const kAddresses =
    "addresses or networks (a.b.c.d or a.b.c.d/n, n from 0 to 32) separated by commas";

// Each row gives name, holds, valid, fallback and help. A row with a validator needs `holds` too,
// because the error message falls back on it; `fallback` and `help` may never be null, as
// SettingsHelp joins them to strings. `fallback` is display text only: editing it does not change
// the default a subsystem applies. Row order decides both the help listing and which bad value is
// reported first.
const CSetting kSettings[] = {
    {"VTR_BIND_ADDRESS", "an IPv4 address (a.b.c.d)", IPv4Address,
     "0.0.0.0, every IPv4 address", "address the server listens on"},
    {"VTR_ALLOW_FROM", kAddresses, AddressList, "any",
     "addresses or networks allowed to connect (a.b.c.d, a.b.c.d/n, comma separated); any "
     "other client is closed unread"},
    {"VTR_RETIRE_FROM", kAddresses, AddressList, "any",
     "addresses or networks allowed to retire (stop) the server, in the same form"},
    {"VTR_IO_MODE", "1 or 2", OneOrTwo, "1",
     "1: the first access window stays, retire stops the server; 2: every window setup "
     "replaces the window, retire is refused"},
    {"VTR_LOG_DIR", nullptr, nullptr,
     "the root folder; for a store root, corvane-logs in the working folder, made when missing",
     "folder of the log file kestovan_log.txt"},
    {"VTR_IDLE_TIMEOUT_S", kSeconds, PositiveSeconds, "120",
     "seconds a connection may stay silent (sending no byte of its request, or taking none of "
     "its answer) before it is closed"},
    {"VTR_REQUEST_MIN_RATE", "a whole number of bytes per second (0: no minimum)",
     WholeUpToTwoToThe40,
     "1024",
     "bytes per second a request must average once its first 10 seconds are over; a connection "
     "whose request falls behind is closed"},
    {"VTR_SENDERS", "a whole number from 0 to 64", SenderCount,
     "the number of CPUs, at most 8",
     "threads that send the bytes of large answers, beside the one that reads and answers "
     "requests; 0: every answer is sent by that one"},
    {"VTR_LOCK_TIMEOUT_S", kSeconds, PositiveSeconds, "10",
     "how long a request waits for a grid folder's lock held by another process"},
    {"VTR_RAM_CEILING_MB", "a positive whole number of MiB", PositiveMB, "400",
     "most memory the layer cache plans with"},
    {"VTR_ANSWER_BUDGET_MB", "a positive whole number of MiB", PositiveMB, "VTR_RAM_CEILING_MB",
     "most memory answers not yet sent and uploads not yet complete hold together; a request "
     "beyond it is answered ErrGridMemAlloc"},
    {"VTR_SYNC_WRITES", "0 or 1", ZeroOrOne, "0",
     "1: every write is made durable against power loss (fsync at each commit point)"},
    {"VTR_FARM_NAME", "1 to 64 letters, digits, '-', '_' or '.', not beginning with '.'", FarmName,
     "unset: a single server outside any farm",
     "the farm whose shared access window this server uses"},
    {"VTR_STORE_FOLDER", nullptr, nullptr, "unset: the S3-compatible store of the AWS_* settings",
     "local folder standing in for the object store of a /vsis3/BUCKET/PREFIX root (bucket B is "
     "the folder B in it): tests, or a store mounted as a folder"},
    {"VTR_S3_CONNECT_TIMEOUT", "a whole number of seconds from 1 to 999999", PositiveAtMost<999999>,
     "10", "seconds the S3 client of a store root waits for a connection to the store"},
    {"VTR_S3_STALL_TIMEOUT", "a whole number of seconds from 1 to 999999", PositiveAtMost<999999>,
     "30",
     "seconds a transfer to or from the store may move no byte before it is abandoned (one that "
     "keeps moving is never cut short)"},
    {"VTR_STORE_CACHE", nullptr, nullptr,
     "corvane-store-cache-UID in the system's temporary folder",
     "folder on this host keeping local copies of the grid versions a store root's requests "
     "read (made of immutable objects, so each is fetched once)"},
    {"VTR_STORE_CACHE_MB", "a positive whole number of MiB", PositiveMB, "4096",
     "most space the copies in VTR_STORE_CACHE take; the least recently used go first"},
    {"VTR_STORE_PACK_LIMIT", "a positive whole number", PositiveAtMost<INT32_MAX>, "16",
     "packs of changed tiles a grid on a store keeps before a block write folds them into a "
     "new base"},
    {"VTR_STORE_GC_GRACE_S", "a whole number of seconds", WholeUpToTwoToThe40, "3600",
     "how old an object of a store root that no grid names must be before garbage collection "
     "removes it"},
    {"VTR_GRIDIO_LIB", nullptr, nullptr, "the installed one",
     "file of the raster library to load instead of the installed one"},
    {"VTR_LAST_WORDS", nullptr, nullptr, "d:/vtr_test/last_words.txt", "file written at exit"},
    {"VTR_TRACE", nullptr, nullptr, "off", "non-empty: diagnostic trace lines on standard error"},
};

// Where the text of each entry begins, and the width it is wrapped to.
constexpr std::size_t kTextColumn = 24;
constexpr std::size_t kLineWidth = 92;

// `text` wrapped into lines of at most kLineWidth, each but the first indented to kTextColumn;
// the first continues after `lead` (padded to the column, or on a line of its own when longer).
std::string Wrapped(const std::string& lead, const std::string& text) {
  std::string out = lead;
  std::size_t column = lead.size();
  // A lead of exactly 24 characters, such as the indented VTR_S3_CONNECT_TIMEOUT, also gets its
  // own line, since no blank would separate it from the text. Resetting the column keeps the
  // unsigned subtraction below from wrapping round.
  if (column >= kTextColumn) {
    out += "\n";
    column = 0;
  }
  out.append(kTextColumn - column, ' ');
  column = kTextColumn;
  std::istringstream words(text);
  bool first = true;
  for (std::string word; words >> word;) {
    // The 1 counts the separating blank: at column 88 a 3-letter word ends at 92 and fits, a
    // 4-letter one moves down. A word wider than the text area is not split and runs past the
    // limit.
    if (!first && column + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(kTextColumn, ' ');
      column = kTextColumn;
      // Suppresses the blank before the first word of the new line, which would push it off the
      // column.
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out + "\n";
}

}  // namespace

const CSetting* SettingsBegin() { return std::begin(kSettings); }
const CSetting* SettingsEnd() { return std::end(kSettings); }

bool CheckSettings(std::string* error) {
  for (const CSetting& setting : kSettings) {
    const char* value = std::getenv(setting.name);
    // The null test must come before the dereference.
    if (setting.valid == nullptr || value == nullptr || *value == '\0') continue;
    std::string why;
    // A refusal reads, for VTR_SENDERS set to 65: VTR_SENDERS="65" is not valid: it must be a
    // whole number from 0 to 64.
    if (setting.valid(value, &why)) continue;
    *error = std::string(setting.name) + "=\"" + value + "\" is not valid: " +
             (why.empty() ? std::string("it must be ") + setting.holds : why);
    return false;
  }
  return true;
}

std::string SettingsHelp() {
  std::string out;
  for (const CSetting& setting : kSettings) {
    // The default is joined to the help before wrapping, so it flows with the text.
    out += Wrapped(std::string("  ") + setting.name,
                   std::string(setting.help) + " (default: " + setting.fallback + ")");
  }
  return out;
}

}  // namespace vantrel
