// The idle watch on its own, on an event loop of its own: when it ends an operation, why, and
// that it says so once.
#include "net/idle_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kIdle = 150ms;

// An operation that waits from the start; while `moving_for` lasts, bytes move every 30 ms (a
// read's bytes arrive, or the peer takes bytes of a write). The watch must end it with
// timed_out one idle timeout after the last bytes, and never before.
TEST(IdleWatchTest, EndsAnOperationAfterAWholeTimeoutOfSilence) {
  struct Case {
    const char* what;
    bool read;
    std::chrono::milliseconds moving_for;
  };
  const Case cases[] = {
      {"silent read", true, 0ms},
      {"read whose bytes keep coming for a while", true, 400ms},
      {"silent write", false, 0ms},
      {"write whose peer keeps taking bytes for a while", false, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    int expired = 0;
    auto expired_at = std::chrono::steady_clock::time_point();
    const auto owner = std::make_shared<int>(0);
    CIdleWatch watch(
        io, kIdle,
        [&] {
          ++expired;
          expired_at = std::chrono::steady_clock::now();
        },
        [] { return std::size_t{0}; });
    const auto start = std::chrono::steady_clock::now();
    if (c.read) {
      watch.BeginRead();
    } else {
      watch.BeginWrite();
      watch.Moved();
    }
    EXPECT_FALSE(watch.Armed());
    watch.Arm(owner);
    EXPECT_TRUE(watch.Armed());
    EXPECT_EQ(watch.Reading(), c.read);
    asio::steady_timer pulse(io);
    std::function<void()> next = [&] {
      if (std::chrono::steady_clock::now() - start >= c.moving_for) return;
      if (c.read) {
        watch.Received(100);
      } else {
        watch.Moved();
      }
      pulse.expires_after(30ms);
      pulse.async_wait([&](const error_code& e) {
        if (!e) next();
      });
    };
    next();
    io.run_for(c.moving_for + 4 * kIdle);
    ASSERT_EQ(expired, 1);
    EXPECT_GE(expired_at - start, c.moving_for - 30ms + kIdle);
    EXPECT_LT(expired_at - start, c.moving_for + 3 * kIdle);
    EXPECT_EQ(watch.Expired(), asio::error::timed_out);
    // Told again, it does nothing; the operation reports the watch's reason, not the
    // cancellation that ended its wait.
    EXPECT_FALSE(watch.Expire(asio::error::connection_reset));
    EXPECT_EQ(watch.End(asio::error::operation_aborted), asio::error::timed_out);
    EXPECT_FALSE(watch.Armed());
  }
}

// Ended from outside, the operation reports the reason given; with no operation in progress
// nothing is ended, and an operation that ends before the timeout is not ended later.
TEST(IdleWatchTest, EndsFromOutsideOnlyAnOperationInProgress) {
  asio::io_context io;
  int expired = 0;
  const auto owner = std::make_shared<int>(0);
  CIdleWatch watch(io, kIdle, [&] { ++expired; }, [] { return std::size_t{0}; });
  EXPECT_FALSE(watch.Expire(MakeCommError(CommError::kShed)));
  EXPECT_EQ(expired, 0);

  watch.BeginRead();
  watch.Arm(owner);
  EXPECT_TRUE(watch.Expire(MakeCommError(CommError::kShed)));
  EXPECT_FALSE(watch.Expire(MakeCommError(CommError::kShed)));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(watch.End(asio::error::operation_aborted), MakeCommError(CommError::kShed));
  EXPECT_FALSE(watch.Reading());

  // The next operation starts clear, and ends on its own in time.
  watch.BeginWrite();
  EXPECT_FALSE(watch.Expired());
  watch.Moved();
  watch.Arm(owner);
  EXPECT_EQ(watch.End(error_code()), error_code());
  io.run_for(3 * kIdle);
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(watch.Expire(asio::error::timed_out));
}

// A watch whose owner is gone does nothing when its timer fires.
TEST(IdleWatchTest, DoesNothingOnceItsOwnerIsGone) {
  asio::io_context io;
  int expired = 0;
  auto owner = std::make_shared<int>(0);
  CIdleWatch watch(io, kIdle, [&] { ++expired; }, [] { return std::size_t{0}; });
  watch.BeginRead();
  watch.Arm(owner);
  owner.reset();
  io.run_for(3 * kIdle);
  EXPECT_EQ(expired, 0);
}

}  // namespace
}  // namespace vantrel
