#include "net/idle_watch.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/error.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultIdleTimeout(120 * 1000);
constexpr uint64_t kDefaultMinRequestRate = 1024;

class CCommErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "connection"; }
  std::string message(int value) const override {
    switch (static_cast<CommError>(value)) {
      case CommError::kTooSlow:
        return "Connection closed: its request arrived slower than VTR_REQUEST_MIN_RATE bytes "
               "per second";
      case CommError::kShed:
        return "Connection closed: descriptors ran short and its request had waited longest";
    }
    return "Connection closed";
  }
};

}  // namespace

const boost::system::error_category& CommErrorCategory() {
  static const CCommErrorCategory category;
  return category;
}

error_code MakeCommError(CommError error) {
  return error_code(static_cast<int>(error), CommErrorCategory());
}

uint64_t MinRequestRateFromEnvironment() {
  const char* text = std::getenv("VTR_REQUEST_MIN_RATE");
  if (text == nullptr || *text == '\0') return kDefaultMinRequestRate;
  char* end = nullptr;
  const unsigned long long rate = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0') return kDefaultMinRequestRate;
  return rate;
}

std::chrono::milliseconds IdleTimeoutFromEnvironment() {
  const char* text = std::getenv("VTR_IDLE_TIMEOUT_S");
  if (text == nullptr || *text == '\0') return kDefaultIdleTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0) || seconds > 1e9) return kDefaultIdleTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

CIdleWatch::CIdleWatch(asio::io_context& io, std::chrono::milliseconds idle_timeout,
                       Expirer expire, UnreadCounter unread)
    : m_Timer(io),
      m_IdleTimeout(idle_timeout),
      m_Expire(std::move(expire)),
      m_Unread(std::move(unread)) {}

void CIdleWatch::BeginRead() {
  m_Operation = Operation::kRead;
  m_Expired.clear();
  m_Armed = false;
  m_LastActivity = Clock::now();
  m_ReadStart = m_LastActivity;
  m_ReadBytes = 0;
}

void CIdleWatch::BeginWrite() {
  m_Operation = Operation::kWrite;
  m_Expired.clear();
}

void CIdleWatch::Received(std::size_t bytes) {
  m_LastActivity = Clock::now();
  m_ReadBytes += bytes;
}

void CIdleWatch::Moved() { m_LastActivity = Clock::now(); }

void CIdleWatch::Arm(const std::weak_ptr<const void>& owner) {
  if (m_Armed) return;
  m_Armed = true;
  m_Owner = owner;
  // The silence is counted from the last byte received (or from the start of the read), or
  // from the last byte the peer took of the answer.
  StartTimer(Deadline());
}

void CIdleWatch::StartTimer(Clock::time_point deadline) {
  m_Timer.expires_at(deadline);
  m_Timer.async_wait([this, owner = m_Owner](const error_code& error) {
    if (const auto alive = owner.lock()) HandleTimer(error);
  });
}

bool CIdleWatch::Expire(const error_code& reason) {
  if (m_Operation == Operation::kNone || m_Expired) return false;
  m_Expired = reason;
  m_Expire();
  return true;
}

error_code CIdleWatch::End(const error_code& error) {
  m_Operation = Operation::kNone;
  if (m_Armed) {
    m_Armed = false;
    m_Timer.cancel();
  }
  // An operation ended from outside reports why, not the cancellation it caused.
  return m_Expired ? m_Expired : error;
}

Clock::time_point CIdleWatch::RateDeadline(std::size_t unread) const {
  if (m_Operation != Operation::kRead || m_MinRate == 0) return Clock::time_point::max();
  // The request keeps the pace for as long as its bytes would take at the minimum rate.
  const double bytes = static_cast<double>(m_ReadBytes) + static_cast<double>(unread);
  const double seconds = std::min(bytes / static_cast<double>(m_MinRate), 1e9);
  const auto paced =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return m_ReadStart + std::max<Clock::duration>(kRateGrace, paced);
}

Clock::time_point CIdleWatch::Deadline() const {
  return std::min(m_LastActivity + m_IdleTimeout, RateDeadline(0));
}

void CIdleWatch::HandleTimer(const error_code& error) {
  if (error == asio::error::operation_aborted || m_Operation == Operation::kNone || m_Expired) {
    return;
  }
  const auto now = Clock::now();
  if (now >= m_LastActivity + m_IdleTimeout) {
    Expire(asio::error::timed_out);
    return;
  }
  // Bytes the event loop has not taken yet (it may have been busy) were sent in time.
  if (now >= RateDeadline(0) && now >= RateDeadline(m_Unread())) {
    Expire(MakeCommError(CommError::kTooSlow));
    return;
  }
  // Bytes arrived meanwhile: wait for the rest of the silence from the last of them, or for
  // the moment the request falls behind the rate.
  StartTimer(std::max(Deadline(), now + std::chrono::milliseconds(1)));
}

}  // namespace vantrel
