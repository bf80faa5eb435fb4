// The request processor's own frame: the dispatch table, the packet-level error codes, the log
// lines of every request and response, the lock around handlers, the cell data of failed answers,
// and ReplaceValue. None of this needs the raster library.
#include <gtest/gtest.h>

#include <chrono>
#include <cfloat>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packets.h"
#include "requests/request_processor.h"
#include "storage/gio.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

// A log that keeps its entries, and throws from the Nth Log call when told to.
class RecordingLog : public IVtrLog {
 public:
  // Both flags are kept with the text because the tests check which entries carry a time stamp and
  // end their line.
  struct Entry {
    std::string text;
    bool time_stamp;
    bool new_line;
  };
  // The call is counted before the check, so a call that throws uses up its number but leaves no
  // entry. Only the one call whose number matches throws; later calls are recorded again.
  void Log(std::string text, bool time_stamp, bool new_line) override {
    ++m_Calls;
    if (m_Calls == m_ThrowOnCall) throw std::runtime_error("log failure");
    entries.push_back({std::move(text), time_stamp, new_line});
  }
  // Console and file output is dropped, so entries holds only what came through Log.
  void LogConsole(std::string, bool, bool) override {}
  void LogFile(std::string, bool, bool) override {}
  void Flush() override { ++flushes; }

  std::vector<Entry> entries;
  int flushes = 0;
  // Counted from 1. The default 0 never matches, because the counter has already been raised when
  // it is compared.
  int m_ThrowOnCall = 0;

 private:
  int m_Calls = 0;
};

// Builds a request that is valid by default, with the current signature and atRequest. The packet
// class and the action id are chosen separately, which lets the tests pair an id with the wrong
// class.
template <class T>
std::shared_ptr<T> Request(ActionID id, const std::string& client_text = "tester",
                           const char* signature = g_Signature) {
  auto packet = std::make_shared<T>();
  packet->m_Signature = signature;
  packet->m_ClientText = client_text;
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  return packet;
}

// Fills both arrays, with different lengths, so a test can tell whether either one was kept or
// emptied.
std::shared_ptr<CVtrPk_GridOp> GridOpWithCells(ActionID id) {
  auto packet = Request<CVtrPk_GridOp>(id);
  packet->m_GrdDataINT.assign(6, 7);
  packet->m_GrdDataFLT.assign(4, 1.5f);
  return packet;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The log is only borrowed, so it must outlive the processor; tests with a local log declare it
  // first. A null log turns logging off.
  std::unique_ptr<CVtrIO> MakeIO(int32_t mode, IVtrLog* log) {
    return std::make_unique<CVtrIO>(m_Temp.path(), mode, log);
  }
  testing_support::TempDir m_Temp;
  RecordingLog m_Log;
};

TEST_F(DispatcherTest, EmptyRequestGetsAnErrorReportAndNothingIsLogged) {
  auto io = MakeIO(1, &m_Log);
  std::string error;
  const PacketPtr response = io->ProcessRequest(nullptr, &error);
  ASSERT_TRUE(response);
  // Compares the exact dynamic type, so a class derived from CVtrPacket would not pass. With no
  // request to reuse, the processor has to supply a packet of its own.
  EXPECT_EQ(typeid(*response), typeid(CVtrPacket));
  EXPECT_EQ(response->m_ActionID, ErrorReport);
  EXPECT_EQ(response->m_ActionType, atResponse);
  EXPECT_EQ(response->m_ErrorCode, ErrPackNull);
  EXPECT_EQ(response->m_Signature, "vantrel_v1.3");
  EXPECT_EQ(response->m_ClientText, "");
  // Nothing is logged for a null request, not even the line for the answer.
  EXPECT_TRUE(m_Log.entries.empty());
  EXPECT_EQ(m_Log.flushes, 0);
}

TEST_F(DispatcherTest, ActionsWithoutHandlerAnswerErrPackFunctionWithTheRequestItself) {
  const struct {
    // A plain integer, since the table also holds numbers such as 17 and -1 that have no handler.
    // The cast to ActionID happens where the request is built.
    int32_t id;
    const char* name;
  } cases[] = {
      {ErrorReport, "ErrorReport      "},
      {0, "Unknown          "},
      {1, "Unknown Action ID"},
      {17, "Unknown Action ID"},
      {-1, "Unknown Action ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new log for each case, so that the entry and flush counts below start from zero.
    RecordingLog log;
    auto io = MakeIO(1, &log);
    PacketPtr request = Request<CVtrPacket>(static_cast<ActionID>(c.id), "client 9");
    std::string error;
    const PacketPtr response = io->ProcessRequest(request, &error);
    // The answer is the request object itself, changed in place, which is why the id and the
    // client text survive.
    EXPECT_EQ(response.get(), request.get());
    EXPECT_EQ(response->m_ActionType, atResponse);
    EXPECT_EQ(response->m_ErrorCode, ErrPackFunction);
    EXPECT_EQ(response->m_ActionID, c.id);
    EXPECT_EQ(response->m_ClientText, "client 9");
    // One line for the request, one for the response and one for the dump. Action names are padded
    // to 17 characters and error names to 28, so the spaces in the expected texts count.
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_EQ(log.entries[0].text, std::string(c.name) + " | atRequest  | client 9");
    EXPECT_TRUE(log.entries[0].time_stamp);
    EXPECT_EQ(log.entries[1].text,
              std::string(c.name) + " | atResponse | client 9 | ErrPackFunction             ");
    EXPECT_TRUE(log.entries[1].time_stamp);
    // The base class dumps nothing: an empty entry without a stamp.
    EXPECT_EQ(log.entries[2].text, "");
    EXPECT_FALSE(log.entries[2].time_stamp);
    EXPECT_TRUE(log.entries[2].new_line);
    // The log is flushed once for the whole exchange, not once for each entry.
    EXPECT_EQ(log.flushes, 1);
  }
}

TEST_F(DispatcherTest, PingAndRetireCompareTheSignatureAndRetireTheMode) {
  // The signature must match exactly, including case and trailing spaces. It is tested before the
  // mode: retiring in mode 2 with signature UNKNOWN gives ErrPackVersion, not the mode error.
  const struct {
    ActionID id;
    int32_t mode;
    const char* signature;
    ErrorCode expected;
  } cases[] = {
      {PingServer, 1, "vantrel_v1.3", ErrNone},
      {PingServer, 1, "UNKNOWN", ErrPackVersion},
      {PingServer, 1, "VANTREL_V1.3", ErrPackVersion},
      {PingServer, 1, "vantrel_v1.3 ", ErrPackVersion},
      {PingServer, 2, "vantrel_v1.3", ErrNone},
      {TarvellionRetire, 1, "vantrel_v1.3", ErrNone},
      {TarvellionRetire, 2, "vantrel_v1.3", ErrTarvellionRetireBadIOMode},
      {TarvellionRetire, 0, "vantrel_v1.3", ErrTarvellionRetireBadIOMode},
      {TarvellionRetire, 1, "vantrel_v1.2", ErrPackVersion},
      {TarvellionRetire, 2, "UNKNOWN", ErrPackVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " mode " + std::to_string(c.mode) + " " + c.signature);
    // The mode is given at construction, so each case needs its own processor.
    auto io = MakeIO(c.mode, nullptr);
    // Both branches are converted to PacketPtr because the conditional operator needs one common
    // type.
    PacketPtr request = c.id == PingServer
                            ? PacketPtr(Request<CVtrPk_PingServer>(c.id, "t", c.signature))
                            : PacketPtr(Request<CVtrPk_TarvellionRetire>(c.id, "t", c.signature));
    std::string error;
    const PacketPtr response = io->ProcessRequest(request, &error);
    EXPECT_EQ(response.get(), request.get());
    EXPECT_EQ(response->m_ErrorCode, c.expected);
    // The client's own signature is sent back even when it was refused; the server's is not put in
    // its place.
    EXPECT_EQ(response->m_Signature, c.signature);
  }
}

TEST_F(DispatcherTest, MalformedRequestsAnswerErrPackMalformedWithTheCastMessage) {
  // The number in the mismatch messages is the action id of the request, 7 for ping and 15 for
  // retire, not something taken from the packet class.
  const struct {
    const char* name;
    PacketPtr request;
    const char* message;
  } cases[] = {
      {"ping sent as a response",
       [] {
         // Request always sets atRequest, so this row changes the type afterwards, in a lambda
         // that is called on the spot.
         auto p = Request<CVtrPk_PingServer>(PingServer);
         p->m_ActionType = atResponse;
         return PacketPtr(p);
       }(),
       "Malformed packet, expecting ActionType = atResponse [1] got [2]\n"},
      {"ping action in a retire packet", Request<CVtrPk_TarvellionRetire>(PingServer),
       "Mismatched packet type for action id [7]\n"},
      {"retire action in a base packet", Request<CVtrPacket>(TarvellionRetire),
       "Mismatched packet type for action id [15]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = MakeIO(1, nullptr);
    std::string error;
    const PacketPtr response = io->ProcessRequest(c.request, &error);
    EXPECT_EQ(response->m_ErrorCode, ErrPackMalformed);
    EXPECT_EQ(response->m_ActionType, atResponse);
    // The explanation reaches the caller through the error string, while the packet carries only
    // the code.
    EXPECT_EQ(error, c.message);
  }
}

TEST_F(DispatcherTest, AnExceptionInAHandlerAnswersErrUnknownAndReleasesTheLock) {
  // The log throws on its second entry, the response line written inside the ping handler.
  m_Log.m_ThrowOnCall = 2;
  // Held by a shared pointer because the detached thread below takes a copy, which keeps the
  // processor alive for as long as that thread runs.
  auto io = std::shared_ptr<CVtrIO>(MakeIO(1, &m_Log));
  PacketPtr request = Request<CVtrPk_PingServer>(PingServer, "boom");
  std::string error;
  const PacketPtr response = io->ProcessRequest(request, &error);
  EXPECT_EQ(response.get(), request.get());
  EXPECT_EQ(response->m_ErrorCode, ErrUnknown);
  // The request line is call 1 and call 2 throws without leaving an entry. The ErrUnknown response
  // line and its dump are calls 3 and 4. Three entries remain, and the response line is at index
  // 1.
  ASSERT_EQ(m_Log.entries.size(), 3u);
  EXPECT_EQ(m_Log.entries[1].text,
            "PingServer        | atResponse | boom | ErrUnknown                  ");

  // The lock is recursive, so only another thread shows that it was released: its request must
  // get through (a lock left held would block it for good).
  auto done = std::make_shared<std::promise<int32_t>>();
  std::future<int32_t> code = done->get_future();
  // Detached and not joined, as a join would hang the whole test run if the lock were still held.
  std::thread([io, done] {
    std::string e;
    done->set_value(io->ProcessRequest(Request<CVtrPk_PingServer>(PingServer), &e)->m_ErrorCode);
  }).detach();
  // An assertion and not an expectation: it ends the test before code.get(), which would otherwise
  // wait without limit.
  ASSERT_EQ(code.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "lock A is still held after the exception";
  // The second ping succeeds because the log throws only on call 2, which has already passed.
  EXPECT_EQ(code.get(), ErrNone);
}

TEST_F(DispatcherTest, FailedAnswersLoseTheirCellsExceptForAnExistingWindow) {
  // An existing window is treated like success here. That answer still holds data the client can
  // use, so its contents are left alone; the other error codes in the table empty both arrays.
  const struct {
    ErrorCode code;
    bool kept;
  } cases[] = {
      {ErrNone, true},
      {ErrGridAccessWindowExists, true},
      {ErrGridCannotRead, false},
      {ErrUnknown, false},
      {ErrPackFunction, false},
      {ErrGridBadDimensions, false},
  };
  // Run with and without a log, because clearing the cells must not depend on whether anything is
  // logged.
  for (bool with_log : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.code) + (with_log ? " with log" : " without log"));
      RecordingLog log;
      auto packet = GridOpWithCells(GridLoad);
      // MakeResponse is static, so the rule can be checked for any code without a handler that
      // produces it.
      const PacketPtr response = CVtrIO::MakeResponse(packet, with_log ? &log : nullptr, c.code);
      EXPECT_EQ(response.get(), packet.get());
      EXPECT_EQ(packet->m_ErrorCode, c.code);
      EXPECT_EQ(packet->m_GrdDataINT.size(), c.kept ? 6u : 0u);
      EXPECT_EQ(packet->m_GrdDataFLT.size(), c.kept ? 4u : 0u);
      // Two entries and not three: the request line is written by ProcessRequest, which is not
      // involved here.
      EXPECT_EQ(log.entries.size(), with_log ? 2u : 0u);
    }
  }
}

TEST_F(DispatcherTest, DumpLinesAreIndentedUnderTheResponseLine) {
  auto packet = GridOpWithCells(GridLoad);
  packet->m_GridName = "dem";
  CVtrIO::MakeResponse(packet, &m_Log, ErrNone);
  ASSERT_EQ(m_Log.entries.size(), 2u);
  // Entry 0 is the response line, so the dump is entry 1.
  const std::string& dump = m_Log.entries[1].text;
  const std::string prefix = std::string(23, ' ') + "<- ";
  ASSERT_FALSE(dump.empty());
  // Every line of the dump begins with the prefix.
  for (std::size_t at = 0; at < dump.size();) {
    EXPECT_EQ(dump.compare(at, prefix.size(), prefix), 0) << dump;
    const std::size_t end = dump.find('\n', at);
    // The last line need not end in a newline; it has been checked by the time the loop stops. If
    // the dump does end in one, the loop condition ends the walk.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  EXPECT_NE(dump.find("dem"), std::string::npos);
  EXPECT_FALSE(m_Log.entries[1].time_stamp);
}

TEST_F(DispatcherTest, WithoutALogNothingIsWrittenButFailedAnswersStillLoseTheirCells) {
  auto io = MakeIO(1, nullptr);
  // Id 17 has no handler, so the request fails in the dispatcher itself and the cells are dropped
  // on that path too.
  auto request = GridOpWithCells(static_cast<ActionID>(17));
  std::string error;
  const PacketPtr response = io->ProcessRequest(request, &error);
  EXPECT_EQ(response->m_ErrorCode, ErrPackFunction);
  // Looking at the request is enough, as the answer is the same packet.
  EXPECT_TRUE(request->m_GrdDataINT.empty());
  EXPECT_TRUE(request->m_GrdDataFLT.empty());
}

TEST(ReplaceValue, IntegerCellsEqualToTheMissingValueTakeTheClientsValue) {
  const int32_t missing = -2147483647;
  IntCells source;
  // Every third cell from index 0 is missing, 335 of the 1003. The odd length leaves a remainder
  // after any loop that works on 4, 8 or 16 cells at a time.
  for (int i = 0; i < 1003; ++i) source.push_back(i % 3 == 0 ? missing : i);
  IntCells target(5, 42);  // a longer or shorter target takes the source's length
  ReplaceValue(source, missing, &target, -9999);
  ASSERT_EQ(target.size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(target[i], i % 3 == 0 ? -9999 : static_cast<int32_t>(i)) << i;
  }
  // An empty source is valid and gives an empty target.
  IntCells empty;
  ReplaceValue(IntCells(), missing, &empty, 0);
  EXPECT_TRUE(empty.empty());
}

TEST(ReplaceValue, FloatEqualityIsExactAndNaNNeverMatches) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Cells are matched with ordinary float equality and no tolerance. One representable step away
  // from -FLT_MAX is already a different value, while -0.0f equals 0.0f. NaN equals nothing, so
  // looking for NaN replaces no cell.
  const struct {
    const char* name;
    float cell;
    float find;
    float put;
    bool replaced;
  } cases[] = {
      {"missing cell", -FLT_MAX, -FLT_MAX, -1.0f, true},
      {"almost missing", std::nextafter(-FLT_MAX, 0.0f), -FLT_MAX, -1.0f, false},
      {"ordinary value", 2.5f, -FLT_MAX, -1.0f, false},
      {"zero matches negative zero", -0.0f, 0.0f, 7.0f, true},
      {"NaN cell, missing find", nan, -FLT_MAX, -1.0f, false},
      {"NaN cell, NaN find", nan, nan, -1.0f, false},
      {"value cell, NaN find", 3.0f, nan, -1.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatCells source(37, c.cell);  // past one vector width, with a tail
    FloatCells target;
    ReplaceValue(source, c.find, &target, c.put);
    ASSERT_EQ(target.size(), source.size());
    for (float value : target) {
      if (c.replaced) {
        EXPECT_EQ(value, c.put);
      } else if (std::isnan(c.cell)) {
        // NaN differs even from itself, so EXPECT_EQ could not confirm that the cell was left as
        // it was.
        EXPECT_TRUE(std::isnan(value));
      } else {
        EXPECT_EQ(value, c.cell);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
