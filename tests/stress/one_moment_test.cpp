// Writes to a layer while many clients read it at once, against the real server: every answer
// must hold the cells of one moment, never a mix of two writes. Each write gives every cell of
// the grid one value, its generation (a fixed few cells stay missing), so an answer of one
// moment is uniform, and its generation is one the writer sent, no older than the last write
// acknowledged before the read was sent. Fast readers take their answers as they come; slow
// ones take them a few KiB at a time through a small receive buffer, so that answers are still
// being sent while later writes change the layer (the layer must copy the cells an answer
// holds before it changes them). Readers ask for the whole grid, a band of whole rows and a
// rectangle of part rows, with a missing value of their own. Solid layers are written by block
// and whole-grid writes and read by blocks and whole-grid loads; hollow ones by blocks. Each
// runs with the sender setting unset, at 0, and at a pool of four where the server has it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/cell_values.h"
#include "tests/stress/server_test.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {
namespace {

using Clock = std::chrono::steady_clock;

const GridShape kShape{1024, 2048, 0, 0, 10};  // 8 MiB of cells, beyond the socket buffers
constexpr int kGenerations = 24;              // writes, bounded in count...
constexpr auto kTimeBudget = std::chrono::seconds(240);  // ...and the whole run in time
constexpr int kFastReaders = 8;
constexpr int kSlowReaders = 4;
constexpr int kReadsPerReader = 24;
constexpr int32_t kStoredMissing = kLowestIntCell - 1;  // the raster library's missing value
constexpr int32_t kWriteMissing = -9999;                // what the writes send as missing
constexpr int32_t kReaderMissing = -77;                 // what the readers ask missing cells as

// The value of every cell of generation `g` (0: the grid as made) but the missing ones.
int32_t ValueOf(int generation) { return 1000 + generation; }
// A few cells per band of rows are missing in every generation, so that rows holding them go out
// with the readers' missing value, made as they are sent.
bool MissingAt(int row, int col) { return row % 8 == 3 && col == (row * 37) % kShape.cols; }

// What a reader asks for: a block of the window, or the whole grid by GridLoad.
struct Read {
  const char* what;
  bool grid_load;
  int row, col, rows, cols;
};
const Read kReads[] = {
    {"whole grid as a block", false, 0, 0, 1024, 2048},
    {"band of whole rows", false, 128, 0, 768, 2048},
    {"rectangle of part rows", false, 64, 512, 800, 768},
    {"whole grid load", true, 0, 0, 1024, 2048},
};

std::shared_ptr<CVtrPacket> ReadRequest(const Read& read) {
  if (read.grid_load) {
    auto load = Request<CVtrPk_GridOp>(GridLoad);
    load->m_GridName = "g";
    load->m_MissingINT = kReaderMissing;
    return load;
  }
  auto block = BlockRequest(BlockLoad, "g", 1, read.row, read.col, read.rows, read.cols);
  block->m_MissingINT = kReaderMissing;
  return block;
}

// A write of generation `g` over the whole grid, by GridWrite or by one BlockWrite.
std::shared_ptr<CVtrPacket> WriteRequest(int generation, bool grid_write) {
  IntCells cells(static_cast<std::size_t>(kShape.rows) * kShape.cols);
  for (int r = 0; r < kShape.rows; ++r) {
    for (int c = 0; c < kShape.cols; ++c) {
      cells[r * kShape.cols + c] = MissingAt(r, c) ? kWriteMissing : ValueOf(generation);
    }
  }
  if (grid_write) {
    auto write = Request<CVtrPk_GridOp>(GridWrite);
    write->m_GridName = "g";
    write->m_GrdCellType = 1;
    write->m_GrdCountY = write->m_GrdCountX = -1;
    write->m_CoordXLL = write->m_CoordYLL = write->m_CellSize = -1;
    write->m_MissingINT = kWriteMissing;
    write->m_GrdDataINT = std::move(cells);
    return write;
  }
  auto block = BlockRequest(BlockWrite, "g", 1, 0, 0, kShape.rows, kShape.cols);
  block->m_MissingINT = kWriteMissing;
  block->m_BlkDataINT = std::move(cells);
  return block;
}

// Receives exactly `size` bytes into `out`, at most `chunk` a time with a pause after each;
// false when the peer closes or nothing arrives for 60 s.
bool ReceiveSlowly(int fd, std::size_t size, std::size_t chunk, std::string* out) {
  out->resize(size);
  std::size_t done = 0;
  while (done < size) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) return false;
    const ssize_t got = recv(fd, &(*out)[done], std::min(chunk, size - done), 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// One exchange through a socket with a 16 KiB receive buffer, read 16 KiB at a time.
PacketPtr SlowExchange(uint16_t port, const CVtrPacket& request, std::string* why) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PacketPtr answer;
  std::string header, payload;
  uint32_t size = 0;
  std::string archive;
  EncodePacket(&request, &archive);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *why = "connect failed";
  } else if (!SendAll(fd, FormatFrameHeader(archive.size()) + archive)) {
    *why = "the request did not go out";
  } else if (!ReceiveSlowly(fd, kFrameHeaderSize, kFrameHeaderSize, &header) ||
             !ParseFrameHeader(header.data(), &size)) {
    *why = "no frame header came back";
  } else if (!ReceiveSlowly(fd, size, small, &payload)) {
    *why = "the answer was cut after its header";
  } else if (!DecodePacket(payload.data(), payload.size(), &answer, why)) {
    answer = nullptr;
  }
  close(fd);
  return answer;
}

// The generation whose cells `cells` (of the block `read`) are, or a description of what is
// wrong with them.
bool GenerationOf(const Read& read, const IntCells& cells, int* generation, std::string* why) {
  if (cells.size() != static_cast<std::size_t>(read.rows) * read.cols) {
    *why = std::to_string(cells.size()) + " cells";
    return false;
  }
  int32_t first = 0;
  bool seen = false;
  for (int i = 0; i < read.rows; ++i) {
    for (int j = 0; j < read.cols; ++j) {
      const int32_t cell = cells[static_cast<std::size_t>(i) * read.cols + j];
      if (MissingAt(read.row + i, read.col + j)) {
        if (cell == kReaderMissing) continue;
        *why = "missing cell (" + std::to_string(read.row + i) + ", " +
               std::to_string(read.col + j) + ") holds " + std::to_string(cell);
        return false;
      }
      if (!seen) {
        first = cell;
        seen = true;
      } else if (cell != first) {
        *why = "a mix: cell (" + std::to_string(read.row + i) + ", " +
               std::to_string(read.col + j) + ") holds " + std::to_string(cell) + " after " +
               std::to_string(first);
        return false;
      }
    }
  }
  *generation = first - ValueOf(0);
  return true;
}

struct SenderSetting {
  const char* label;
  const char* value;  // null: VTR_SENDERS unset
};

struct Case {
  const char* label;
  bool hollow;
  SenderSetting senders;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.label << ", VTR_SENDERS " << c.senders.label;
}

class OneMomentTest : public ServerTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Counts and the first few faults, shared by every thread of the run.
  struct Tally {
    std::atomic<int> answers{0}, overtaken{0}, writes{0};
    std::mutex mutex;
    std::vector<std::string> faults;
    void Fault(const std::string& what) {
      std::lock_guard<std::mutex> lock(mutex);
      if (faults.size() < 10) faults.push_back(what);
    }
  };

  // Sends one read and checks its answer against the generations acknowledged before it was
  // sent and sent by the time it came back.
  void ReadOnce(const Read& read, bool slow) {
    const int acknowledged = m_Acknowledged.load();
    const std::shared_ptr<CVtrPacket> request = ReadRequest(read);
    PacketPtr answer;
    std::string why;
    if (slow) {
      answer = SlowExchange(m_Options.port, *request, &why);
    } else {
      CVtrClient client(m_Options);
      if (!client.Exchange(*request, &answer, &why)) answer = nullptr;
    }
    const int sent = m_Sent.load();
    const std::string label = std::string(read.what) + (slow ? " (slow)" : "");
    if (!answer) return m_Tally.Fault(label + ": no answer: " + why);
    if (answer->m_ErrorCode != ErrNone) {
      return m_Tally.Fault(label + ": answered " + std::to_string(answer->m_ErrorCode));
    }
    const IntCells* cells = nullptr;
    if (auto* grid = dynamic_cast<CVtrPk_GridOp*>(answer.get())) cells = &grid->m_GrdDataINT;
    if (auto* block = dynamic_cast<CVtrPk_BlockOp*>(answer.get())) cells = &block->m_BlkDataINT;
    int generation = -1;
    if (cells == nullptr || !GenerationOf(read, *cells, &generation, &why)) {
      return m_Tally.Fault(label + ": " + (cells ? why : "not a grid or block answer"));
    }
    if (generation < acknowledged || generation > sent) {
      return m_Tally.Fault(label + ": generation " + std::to_string(generation) +
                           ", but " + std::to_string(acknowledged) +
                           " was acknowledged before the read and " + std::to_string(sent) +
                           " the last one sent after it");
    }
    ++m_Tally.answers;
    if (generation < m_Acknowledged.load()) ++m_Tally.overtaken;
  }

  void Reader(int n, bool slow, const std::vector<Read>& reads, Clock::time_point deadline) {
    for (int i = 0; i < kReadsPerReader && !m_Done.load() && Clock::now() < deadline; ++i) {
      ReadOnce(reads[(n + i) % reads.size()], slow);
    }
  }

  // Writes generations 1, 2, ... one at a time, alternating block and whole-grid writes where
  // the layer takes both.
  void Writer(bool hollow, Clock::time_point deadline) {
    for (int g = 1; g <= kGenerations && Clock::now() < deadline; ++g) {
      const bool grid_write = !hollow && g % 2 == 0;
      const std::shared_ptr<CVtrPacket> request = WriteRequest(g, grid_write);
      m_Sent.store(g);
      CVtrClient client(m_Options);
      PacketPtr answer;
      std::string why;
      if (!client.Exchange(*request, &answer, &why) || !answer) {
        m_Tally.Fault("write " + std::to_string(g) + ": no answer: " + why);
        break;
      }
      if (answer->m_ErrorCode != ErrNone) {
        m_Tally.Fault(std::string(grid_write ? "grid" : "block") + " write " +
                      std::to_string(g) + " answered " + std::to_string(answer->m_ErrorCode));
        break;
      }
      m_Acknowledged.store(g);
      ++m_Tally.writes;
    }
    m_Done.store(true);
  }

  std::atomic<int> m_Sent{0}, m_Acknowledged{0};
  std::atomic<bool> m_Done{false};
  Tally m_Tally;
};

// Whether the built server lists `setting` in its --help.
bool ServerKnows(const std::string& setting) {
  const auto help =
      testing_support::RunProgram(testing_support::BinDir() + "/corvane-server", {"--help"});
  return help.out.find(setting) != std::string::npos;
}

TEST_P(OneMomentTest, EveryAnswerHoldsTheCellsOfOneWrite) {
  const Case& c = GetParam();
  if (c.senders.value != nullptr && std::string(c.senders.value) != "0" &&
      !ServerKnows("VTR_SENDERS")) {
    GTEST_SKIP() << "the server has no VTR_SENDERS setting";
  }
  Cells cells;
  for (int r = 0; r < kShape.rows; ++r) {
    for (int col = 0; col < kShape.cols; ++col) {
      cells.push_back(MissingAt(r, col) ? kStoredMissing : ValueOf(0));
    }
  }
  ASSERT_TRUE(WriteGrid(m_Root + "/g", 1, kShape, cells));
  // A ceiling of 1 MiB makes the layer hollow; the answers in flight get room of their own.
  std::map<std::string, std::string> env{{"VTR_RAM_CEILING_MB", c.hollow ? "1" : "256"},
                                         {"VTR_ANSWER_BUDGET_MB", "256"}};
  if (c.senders.value != nullptr) env["VTR_SENDERS"] = c.senders.value;
  Start(env, ChildLimits{});
  SetWindow("g", c.hollow);

  std::vector<Read> reads;
  for (const Read& read : kReads) {
    if (!(c.hollow && read.grid_load)) reads.push_back(read);  // hollow layers refuse GridLoad
  }
  const auto deadline = Clock::now() + kTimeBudget;
  std::vector<std::thread> threads;
  for (int n = 0; n < kFastReaders + kSlowReaders; ++n) {
    threads.emplace_back([this, n, &reads, deadline] {
      Reader(n, n >= kFastReaders, reads, deadline);
    });
  }
  threads.emplace_back([this, &c, deadline] { Writer(c.hollow, deadline); });
  for (std::thread& thread : threads) thread.join();

  std::printf("[ one moment %s, senders %s ] writes %d, answers %d, of which %d were overtaken "
              "by a later write acknowledged before they arrived\n",
              c.label, c.senders.label, m_Tally.writes.load(), m_Tally.answers.load(),
              m_Tally.overtaken.load());
  for (const std::string& fault : m_Tally.faults) ADD_FAILURE() << fault;
  EXPECT_LT(Clock::now(), deadline) << "the time budget ran out";
  EXPECT_EQ(m_Tally.writes.load(), kGenerations);
  // Without answers in flight across writes the run would show nothing.
  EXPECT_GT(m_Tally.overtaken.load(), 0);
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending() << "\n" << m_Server->Err();

  // Afterwards a read and the stored grid hold the last generation.
  m_Tally.faults.clear();
  ReadOnce(kReads[0], false);
  for (const std::string& fault : m_Tally.faults) ADD_FAILURE() << "after the run: " << fault;
  Cells stored;
  std::string why;
  ASSERT_TRUE(ReadGrid(m_Root + "/g", kShape, &stored, &why)) << why;
  int wrong = 0;
  std::string first;
  for (int r = 0; r < kShape.rows; ++r) {
    for (int col = 0; col < kShape.cols; ++col) {
      const double want = MissingAt(r, col) ? kStoredMissing : ValueOf(kGenerations);
      const double got = stored[r * kShape.cols + col];
      if (got == want) continue;
      if (wrong++ == 0) {
        first = "(" + std::to_string(r) + ", " + std::to_string(col) + ") holds " +
                std::to_string(got) + ", not " + std::to_string(want);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "stored cells not those of the last write, first " << first;
}

const SenderSetting kSenders[] = {{"unset", nullptr}, {"0", "0"}, {"4", "4"}};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const bool hollow : {false, true}) {
    for (const SenderSetting& senders : kSenders) {
      cases.push_back({hollow ? "hollow" : "solid", hollow, senders});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, OneMomentTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label) + "_senders_" +
                                  info.param.senders.label;
                         });

}  // namespace
}  // namespace stress
}  // namespace vantrel
