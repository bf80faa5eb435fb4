// The sender pool on its own, sending frames on stream socket pairs: many frames at once arrive
// whole but for the last bytes left to the caller, cells made as they are sent are made on the
// sender's thread, and a peer that takes nothing or goes away ends its job (and only its job)
// with the error its `done` reports.
#include "net/sender_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/protocol/part_fill.h"

namespace vantrel {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLongTimeout(60 * 1000);

// One connected stream pair whose sending end has a small buffer, so that frames of a few
// hundred KiB fill it many times over.
struct CPair {
  CPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    sender = ends[0];
    receiver = ends[1];
    const int bytes = 16 * 1024;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  ~CPair() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
  // Every byte until the peer closes or `bytes` have come.
  std::string ReadAll(std::size_t bytes) const {
    std::string got(bytes, '\0');
    std::size_t have = 0;
    while (have < bytes) {
      const ssize_t n = ::recv(receiver, &got[have], bytes - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
  int sender = -1;
  int receiver = -1;
};

// The results `done` reports, waited for from the test's thread.
class CResults {
 public:
  CSenderPool::Done Done(std::size_t index) {
    return [this, index](const error_code& error) {
      const std::lock_guard<std::mutex> lock(m_Mutex);
      m_Errors.resize(std::max(m_Errors.size(), index + 1));
      m_Errors[index] = error;
      ++m_Count;
      m_Changed.notify_all();
    };
  }
  // The results once `count` have come (fails the test after 30 s).
  std::vector<error_code> Wait(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    EXPECT_TRUE(m_Changed.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return m_Count >= count; }));
    return m_Errors;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<error_code> m_Errors;
  std::size_t m_Count = 0;
};

std::vector<float> Cells(std::size_t count, float first) {
  std::vector<float> cells(count);
  for (std::size_t i = 0; i < count; ++i) cells[i] = first + static_cast<float>(i % 1000);
  return cells;
}

// The frame the writer of a packet sends: its header and its archive.
std::string FrameOf(const PacketPtr& packet) {
  const std::string archive = EncodePacket(packet);
  return FormatFrameHeader(archive.size()) + archive;
}

TEST(SenderPoolTest, FramesOfManyConnectionsAtOnceArriveWholeWithCellsMadeOnTheSenders) {
  constexpr std::size_t kConnections = 12;
  constexpr std::size_t kCells = 96 * 1024;
  CSenderPool pool(3);
  CResults results;
  std::vector<std::unique_ptr<CPair>> pairs;
  std::vector<std::unique_ptr<CFrameWriter>> writers;
  std::vector<std::shared_ptr<testing_samples::CPartFill>> fills;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kConnections; ++i) {
    pairs.push_back(std::make_unique<CPair>());
    writers.push_back(std::make_unique<CFrameWriter>());
    // Half of them lend cells made a part at a time while they are sent.
    const std::vector<float> cells = Cells(kCells, static_cast<float>(i) * 1000.0f);
    PacketPtr packet;
    if (i % 2 == 0) {
      std::shared_ptr<testing_samples::CPartFill> fill;
      packet = testing_samples::PartFilledBlock(cells, 4096, &fill);
      fills.push_back(fill);
      expected.push_back(FrameOf(testing_samples::FilledBlock(cells)));
    } else {
      packet = testing_samples::FilledBlock(cells);
      expected.push_back(FrameOf(packet));
    }
    ASSERT_TRUE(writers.back()->Start(packet));
  }
  const std::size_t calls_at_start = fills.empty() ? 0 : fills[0]->m_Calls.load();
  for (std::size_t i = 0; i < kConnections; ++i) {
    pool.Send(pairs[i]->sender, writers[i].get(), kLongTimeout, results.Done(i));
  }
  // The senders leave the frames' last bytes to the caller: the peers get all the rest, and
  // the whole frame only once the caller has sent those after `done`.
  std::vector<std::string> got(kConnections);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kConnections; ++i) {
    readers.emplace_back([&, i] {
      got[i] = pairs[i]->ReadAll(expected[i].size() - CSenderPool::kLeftToCaller);
    });
  }
  for (std::thread& reader : readers) reader.join();
  const std::vector<error_code> errors = results.Wait(kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errors[i]) << errors[i].message();
    EXPECT_EQ(writers[i]->Sent(), expected[i].size() - CSenderPool::kLeftToCaller);
    EXPECT_EQ(writers[i]->Send(pairs[i]->sender), CFrameWriter::Status::kDone);
    got[i] += pairs[i]->ReadAll(CSenderPool::kLeftToCaller);
    EXPECT_EQ(got[i].size(), expected[i].size());
    EXPECT_TRUE(got[i] == expected[i]);
  }
  // Start made the first part; the senders made the rest.
  EXPECT_GT(fills[0]->m_Calls.load(), calls_at_start);
}

TEST(SenderPoolTest, APeerThatTakesNothingOrGoesAwayEndsOnlyItsOwnJob) {
  constexpr std::chrono::milliseconds kIdle(300);
  // One sender, so that the stalled and the broken job share it with the one that completes.
  CSenderPool pool(1);
  CResults results;
  CPair silent, gone, reading;
  CFrameWriter silent_writer, gone_writer, reading_writer;
  auto big = [] { return testing_samples::FilledBlock(Cells(512 * 1024, 0.0f)); };
  ASSERT_TRUE(silent_writer.Start(big()));
  ASSERT_TRUE(gone_writer.Start(big()));
  const PacketPtr packet = big();
  ASSERT_TRUE(reading_writer.Start(packet));
  const auto start = Clock::now();
  pool.Send(silent.sender, &silent_writer, kIdle, results.Done(0));
  pool.Send(gone.sender, &gone_writer, kIdle, results.Done(1));
  ::close(gone.receiver);
  gone.receiver = -1;
  pool.Send(reading.sender, &reading_writer, kIdle, results.Done(2));
  const std::string frame = FrameOf(packet);
  EXPECT_EQ(reading.ReadAll(frame.size() - CSenderPool::kLeftToCaller),
            frame.substr(0, frame.size() - CSenderPool::kLeftToCaller));
  const std::vector<error_code> errors = results.Wait(3);
  EXPECT_GE(Clock::now() - start, kIdle);
  EXPECT_EQ(errors[0], boost::asio::error::timed_out) << errors[0].message();
  EXPECT_TRUE(errors[1]);
  EXPECT_NE(errors[1], boost::asio::error::timed_out) << errors[1].message();
  EXPECT_FALSE(errors[2]) << errors[2].message();
  EXPECT_LT(silent_writer.Sent(), silent_writer.Size());
}

}  // namespace
}  // namespace vantrel
