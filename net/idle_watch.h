#pragma once
// The watch over one connection's operation in progress (a read or a write): it ends the
// operation when the peer moves no byte for the idle timeout, when a request arrives slower than
// the minimum rate once kRateGrace has passed since its read began, or when told to from outside
// (Expire). It only says so, through the `expire` callback it is made with (the connection then
// cancels its socket, so that the pending wait completes and the operation reports the reason);
// it never touches a socket itself.
//
// Its timer is armed only once the operation has to wait (an operation that completes at once
// costs no timer), then one wait is outstanding until the operation ends: bytes moving only push
// the deadline, and the wait re-arms itself until the silence has lasted the whole timeout or the
// request is behind the rate. Runs on the event-loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace vantrel {

// Why an operation was ended beyond the errors of the socket.
enum class CommError {
  kTooSlow = 1,  // the request arrived slower than the minimum rate after its first seconds
  kShed,         // descriptors ran short and this request had waited longest
};
// Their category (whose messages name the setting or the shortage) and their error codes.
const boost::system::error_category& CommErrorCategory();
boost::system::error_code MakeCommError(CommError error);

class CIdleWatch {
 public:
  // Called once when the operation in progress is to end (Expired() says why).
  using Expirer = std::function<void()>;
  // Bytes of the request that have arrived but are not read yet (counted toward the rate).
  using UnreadCounter = std::function<std::size_t()>;

  // The time a request has before the minimum rate applies.
  static constexpr std::chrono::seconds kRateGrace{10};

  CIdleWatch(boost::asio::io_context& io, std::chrono::milliseconds idle_timeout, Expirer expire,
             UnreadCounter unread);
  CIdleWatch(const CIdleWatch&) = delete;
  CIdleWatch& operator=(const CIdleWatch&) = delete;

  // Bytes per second a request must average after kRateGrace; 0 (the default): no minimum.
  void SetMinRate(uint64_t bytes_per_second) { m_MinRate = bytes_per_second; }

  // A read begins: the silence and the rate are counted from now.
  void BeginRead();
  // A write begins: its silence is counted from its first wait (Moved).
  void BeginWrite();
  // `bytes` of the request arrived now.
  void Received(std::size_t bytes);
  // The peer took bytes of the answer (or the write waits for the first time): the silence
  // is counted from now.
  void Moved();
  // The operation has to wait: arms the timer unless it is armed already. `owner` is locked
  // while the timer's handler runs (the watch lives inside it); the timer never keeps it alive.
  void Arm(const std::weak_ptr<const void>& owner);
  bool Armed() const { return m_Armed; }
  std::chrono::milliseconds IdleTimeout() const { return m_IdleTimeout; }
  // Ends the operation in progress with `reason` through the expirer. False, doing nothing,
  // when no operation is in progress or it is ending already.
  bool Expire(const boost::system::error_code& reason);
  // The reason the operation was ended with; clear while it runs on.
  const boost::system::error_code& Expired() const { return m_Expired; }
  // True while a read is in progress.
  bool Reading() const { return m_Operation == Operation::kRead; }
  // The operation ends: disarms the timer and returns the error to report for `error` (the
  // reason when the operation was ended from outside it).
  boost::system::error_code End(const boost::system::error_code& error);

 private:
  enum class Operation { kNone, kRead, kWrite };

  void StartTimer(std::chrono::steady_clock::time_point deadline);
  void HandleTimer(const boost::system::error_code& error);
  // The moment the request falls behind the minimum rate with the bytes received so far
  // (`unread` more in the socket); the largest time point when there is no minimum or no read.
  std::chrono::steady_clock::time_point RateDeadline(std::size_t unread) const;
  // The moment the watch looks again: the end of the silence or the rate's deadline.
  std::chrono::steady_clock::time_point Deadline() const;

  boost::asio::steady_timer m_Timer;
  std::chrono::milliseconds m_IdleTimeout;
  Expirer m_Expire;
  UnreadCounter m_Unread;
  std::weak_ptr<const void> m_Owner;
  Operation m_Operation = Operation::kNone;
  bool m_Armed = false;                               // the timer waits for this operation
  boost::system::error_code m_Expired;
  std::chrono::steady_clock::time_point m_LastActivity;
  uint64_t m_MinRate = 0;                             // bytes per second; 0: no minimum
  std::chrono::steady_clock::time_point m_ReadStart;  // when the read in progress began
  std::size_t m_ReadBytes = 0;                        // bytes of the request received so far
};

// Seconds of silence after which a connection is closed: VTR_IDLE_TIMEOUT_S when it holds a
// positive number (fractions allowed), else 120.
std::chrono::milliseconds IdleTimeoutFromEnvironment();
// Bytes per second a request must average after its first seconds: VTR_REQUEST_MIN_RATE when it
// holds a whole number (0: no minimum), else 1024.
uint64_t MinRequestRateFromEnvironment();

}  // namespace vantrel
