// The frame reader on its own, fed bytes by hand: frames cut anywhere, corrupted at every kind
// of field, and the memory a large or a never-finished frame takes.
#include "net/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/support/request_packets.h"
#include "tests/support/resident_memory.h"

namespace vantrel {
namespace {

using Status = CFrameReader::Status;

template <class T>
std::shared_ptr<T> Request(ActionID id) {
  return testing_support::Request<T>(id, "unit");
}

PacketPtr Ping() { return Request<CVtrPk_PingServer>(PingServer); }

PacketPtr GridUpload(std::size_t float_cells) {
  auto packet = Request<CVtrPk_GridOp>(vantrel::GridWrite);
  packet->m_GridName = "g";
  packet->m_GrdCellType = 2;
  for (std::size_t i = 0; i < float_cells; ++i) packet->m_GrdDataFLT.push_back(i * 0.5f);
  return packet;
}

PacketPtr BlockUpload(std::size_t int_cells, std::size_t float_cells) {
  auto packet = Request<CVtrPk_BlockOp>(vantrel::BlockWrite);
  packet->m_GridName = "b";
  packet->m_GrdCellType = 1;
  for (std::size_t i = 0; i < int_cells; ++i) packet->m_BlkDataINT.push_back(int32_t(i * 7));
  for (std::size_t i = 0; i < float_cells; ++i) packet->m_BlkDataFLT.push_back(i * 0.25f);
  return packet;
}

std::string FrameOf(const std::string& payload) {
  return FormatFrameHeader(payload.size()) + payload;
}

// What feeding a frame gave.
struct CFed {
  Status status = Status::kMore;
  std::size_t taken = 0;  // bytes of the input received when the reader stopped
  PacketPtr packet;
  std::string error;
  std::vector<CFrameReader::CRoom> rooms;  // every room the bytes went to
};

// Receives `input` the way a socket read does, into the room the reader offers, at most
// `pieces[i % n]` bytes at a time (0: as much as the room takes).
CFed Feed(CFrameReader* reader, const std::string& input, const std::vector<std::size_t>& pieces) {
  CFed fed;
  reader->Start();
  for (std::size_t i = 0; fed.status == Status::kMore && fed.taken < input.size(); ++i) {
    const CFrameReader::CRoom room = reader->Room();
    std::size_t n = std::min(room.size, input.size() - fed.taken);
    const std::size_t piece = pieces.empty() ? 0 : pieces[i % pieces.size()];
    if (piece > 0) n = std::min(n, piece);
    if (n > 0) std::memcpy(room.data, input.data() + fed.taken, n);
    fed.rooms.push_back({room.data, n});
    fed.taken += n;
    fed.status = reader->Received(n);
  }
  if (fed.status == Status::kDone) fed.packet = reader->TakePacket();
  fed.error = reader->Error();
  return fed;
}

// True when one of the rooms lies inside `cells`: bytes were received straight into the array.
bool ReceivedInto(const CFed& fed, const void* cells, std::size_t bytes) {
  const char* begin = static_cast<const char*>(cells);
  for (const CFrameReader::CRoom& room : fed.rooms) {
    if (room.size > 0 && room.data >= begin && room.data + room.size <= begin + bytes) {
      return true;
    }
  }
  return false;
}

// Every packet, however its frame is cut, decodes to the same packet; large cell arrays are
// received apart, straight into the packet's own array.
TEST(FrameReaderTest, FramesCutAnywhereDecodeToTheSamePacket) {
  struct Packet {
    const char* name;
    PacketPtr packet;
    bool apart;  // a cell array is large enough to be received apart
  };
  const Packet packets[] = {
      {"ping", Ping(), false},
      {"small float grid", GridUpload(100), false},
      {"float grid", GridUpload(70000), true},
      {"int block", BlockUpload(5000, 0), true},
      {"int and float block", BlockUpload(9000, 9000), true},
  };
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {1}, {7}, {8, 0}, {9}, {4096}, {3, 100000}, {997}, {5, 16 * 1024 + 3},
  };
  for (const Packet& p : packets) {
    const std::string payload = EncodePacket(p.packet);
    for (const auto& pieces : cuts) {
      SCOPED_TRACE(std::string(p.name) + ", first piece " +
                   std::to_string(pieces.empty() ? 0 : pieces[0]));
      CFrameReader reader;
      const CFed fed = Feed(&reader, FrameOf(payload), pieces);
      ASSERT_EQ(fed.status, Status::kDone) << fed.error;
      ASSERT_NE(fed.packet, nullptr);
      EXPECT_EQ(EncodePacket(fed.packet), payload);
      EXPECT_EQ(reader.CellsApart(), p.apart);
      if (auto* grid = dynamic_cast<CVtrPk_GridOp*>(fed.packet.get()); grid && p.apart) {
        EXPECT_TRUE(ReceivedInto(fed, grid->m_GrdDataFLT.data(), grid->m_GrdDataFLT.size() * 4));
      }
      if (auto* block = dynamic_cast<CVtrPk_BlockOp*>(fed.packet.get()); block && p.apart) {
        EXPECT_TRUE(ReceivedInto(fed, block->m_BlkDataINT.data(), block->m_BlkDataINT.size() * 4));
      }
      // The buffers are let go once the packet is out.
      EXPECT_EQ(reader.HeldBytes(), 0u);
    }
  }
}

// Records what it is told and checks, every time, that the bytes it is told of are in place.
class CRecordingArrival : public IVtrArrival {
 public:
  CRecordingArrival(const char* cells, std::string expected)
      : m_Cells(cells), m_Expected(std::move(expected)) {}
  void Arrived(std::size_t bytes) override {
    if (!m_Counts.empty() && bytes < m_Counts.back()) m_Faults.push_back("count went down");
    if (bytes > m_Expected.size()) m_Faults.push_back("beyond the array");
    if (std::memcmp(m_Cells, m_Expected.data(), std::min(bytes, m_Expected.size())) != 0) {
      m_Faults.push_back("told of bytes not in place at " + std::to_string(bytes));
    }
    m_Counts.push_back(bytes);
  }
  const char* m_Cells;
  std::string m_Expected;
  std::vector<std::size_t> m_Counts;
  std::vector<std::string> m_Faults;
};

// An arrival maker is asked once per frame with a large array, given the members before it;
// its arrival is told of the cells only once they are in place, up to the whole array, and goes
// on with the decoded packet; a frame that is cut or refused drops it.
TEST(FrameReaderTest, AnArrivalLearnsOfTheCellsAsTheyLandAndGoesWithThePacket) {
  auto grid = std::dynamic_pointer_cast<CVtrPk_GridOp>(GridUpload(70000));
  grid->m_MissingFLT = -5.5f;
  const std::string cells(reinterpret_cast<const char*>(grid->m_GrdDataFLT.data()),
                          grid->m_GrdDataFLT.size() * 4);
  const std::string frame = FrameOf(EncodePacket(grid));
  const std::vector<std::vector<std::size_t>> cuts = {{}, {1}, {997}, {4096}, {5, 16 * 1024 + 3}};
  for (const auto& pieces : cuts) {
    SCOPED_TRACE("first piece " + std::to_string(pieces.empty() ? 0 : pieces[0]));
    CFrameReader reader;
    int made = 0;
    std::shared_ptr<CRecordingArrival> arrival;
    reader.SetArrivalMaker([&](const PacketPtr& head, bool int_cells, char* at, std::size_t bytes) {
      ++made;
      auto* op = dynamic_cast<CVtrPk_GridOp*>(head.get());
      EXPECT_TRUE(op != nullptr && op->m_GridName == "g" && op->m_MissingFLT == -5.5f &&
                  op->m_GrdCellType == 2);
      EXPECT_FALSE(int_cells);
      EXPECT_EQ(bytes, cells.size());
      arrival = std::make_shared<CRecordingArrival>(at, cells);
      return arrival;
    });
    const CFed fed = Feed(&reader, frame, pieces);
    ASSERT_EQ(fed.status, Status::kDone) << fed.error;
    EXPECT_EQ(made, 1);
    ASSERT_NE(arrival, nullptr);
    EXPECT_EQ(arrival->m_Faults, std::vector<std::string>{});
    ASSERT_FALSE(arrival->m_Counts.empty());
    EXPECT_EQ(arrival->m_Counts.back(), cells.size());
    EXPECT_EQ(fed.packet->m_Arrival, arrival);
    EXPECT_EQ(static_cast<const void*>(
                  dynamic_cast<CVtrPk_GridOp&>(*fed.packet).m_GrdDataFLT.data()),
              static_cast<const void*>(arrival->m_Cells));
  }

  // Cut half way (the next frame starts), or refused at its end: the arrival is dropped.
  std::string trailing = frame;
  trailing += 'x';
  trailing.replace(0, kFrameHeaderSize, FormatFrameHeader(trailing.size() - kFrameHeaderSize));
  const struct {
    const char* what;
    std::string input;
  } ends[] = {{"cut", frame.substr(0, frame.size() / 2)}, {"refused", trailing}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.what);
    CFrameReader reader;
    std::weak_ptr<IVtrArrival> made;
    int calls = 0;
    reader.SetArrivalMaker([&](const PacketPtr&, bool, char* at, std::size_t) {
      auto arrival = std::make_shared<CRecordingArrival>(at, cells);
      made = arrival;
      ++calls;
      return arrival;
    });
    const CFed fed = Feed(&reader, end.input, {});
    EXPECT_EQ(calls, 1);
    EXPECT_NE(fed.status, Status::kDone);
    if (fed.status == Status::kMore) {
      EXPECT_FALSE(made.expired());
      reader.Start();
    }
    EXPECT_TRUE(made.expired());
  }

  // Small arrays are not received apart: nothing is asked.
  CFrameReader reader;
  int made = 0;
  reader.SetArrivalMaker([&](const PacketPtr&, bool, char*, std::size_t) {
    ++made;
    return std::shared_ptr<IVtrArrival>();
  });
  EXPECT_EQ(Feed(&reader, FrameOf(EncodePacket(GridUpload(100))), {}).status, Status::kDone);
  EXPECT_EQ(made, 0);
}

// Bytes after the frame (a socket read may take them with the first bytes) are dropped; Feed
// takes none of them.
TEST(FrameReaderTest, BytesBeyondTheFrameAreNotTaken) {
  const std::string payload = EncodePacket(Ping());
  CFrameReader reader;
  const CFed fed = Feed(&reader, FrameOf(payload) + "next request", {});
  ASSERT_EQ(fed.status, Status::kDone) << fed.error;
  EXPECT_EQ(EncodePacket(fed.packet), payload);

  reader.Start();
  const std::string input = FrameOf(payload) + "next";
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed(input.data(), input.size(), &used), Status::kDone);
  EXPECT_EQ(used, input.size() - 4);
}

// The offset of the float count of GridUpload(0): its last four bytes.
std::size_t LastCount(const std::string& payload) { return payload.size() - 4; }

void PutU32(std::string* bytes, std::size_t at, uint32_t value) {
  std::memcpy(&(*bytes)[at], &value, 4);
}

TEST(FrameReaderTest, CorruptFramesAreRefused) {
  const std::string grid = EncodePacket(GridUpload(70000));
  // The float count of a large grid: four bytes before its cells.
  CInboundCells place;
  ASSERT_EQ(FindInboundCells(grid.data(), 4096, grid.size(), &place), InboundHead::kCells);
  const std::size_t count_at = place.at - 4;
  const std::string block = EncodePacket(BlockUpload(9000, 9000));
  CInboundCells block_place;
  ASSERT_EQ(FindInboundCells(block.data(), 4096, block.size(), &block_place),
            InboundHead::kCells);
  // The float count after the int cells, received after the array that was received apart.
  const std::size_t float_count_at = block_place.at + block_place.Bytes();

  struct Case {
    const char* name;
    std::function<std::string()> frame;
    bool at_once;  // refused as soon as the header is read
  };
  const Case cases[] = {
      {"header without a number", [&] { return "zzzzzzzz" + grid; }, true},
      {"empty payload", [] { return std::string("       0"); }, true},
      {"wrong archive signature",
       [&] {
         std::string bad = grid;
         bad[6] = 'X';
         return FrameOf(bad);
       },
       false},
      {"cell count beyond the frame",
       [&] {
         std::string bad = grid;
         PutU32(&bad, count_at, 70001);
         return FrameOf(bad);
       },
       false},
      {"cell count short of the frame",
       [&] {
         std::string bad = grid;
         PutU32(&bad, count_at, 69999);
         return FrameOf(bad);
       },
       false},
      {"frame longer than its packet", [&] { return FrameOf(grid + "tail"); }, false},
      {"frame shorter than its packet",
       [&] { return FormatFrameHeader(grid.size() - 4) + grid.substr(0, grid.size() - 4); },
       false},
      {"member after the cells received apart",
       [&] {
         std::string bad = block;
         PutU32(&bad, float_count_at, 9001);
         return FrameOf(bad);
       },
       false},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::size_t>& pieces :
         std::vector<std::vector<std::size_t>>{{}, {1}, {4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " +
                   std::to_string(pieces.empty() ? 0 : pieces[0]));
      const std::string frame = c.frame();
      CFrameReader reader;
      const CFed fed = Feed(&reader, frame, pieces);
      EXPECT_EQ(fed.status, Status::kFault);
      EXPECT_FALSE(fed.error.empty());
      EXPECT_EQ(fed.packet, nullptr);
      if (c.at_once) {
        EXPECT_LE(fed.taken, pieces.empty() ? 4096u : std::max<std::size_t>(8, pieces[0]));
      }
      // After a fault the reader takes nothing more.
      EXPECT_EQ(reader.Room().size, 0u);
      EXPECT_EQ(reader.HeldBytes(), 0u);
    }
  }
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") != 0) continue;
    std::istringstream value(line.substr(6));
    double kib = 0;
    value >> kib;
    return kib / 1024;
  }
  return 0;
}

// A real packet's header announcing 4 GiB of cells, then silence: the array is reserved but its
// memory is touched only as cells arrive.
TEST(FrameReaderTest, MemoryFollowsTheCellsThatArrive) {
  if (!testing_support::kResidentBoundsHold) GTEST_SKIP() << "resident memory holds shadow memory";
  std::string payload = EncodePacket(GridUpload(0));
  const uint32_t count = static_cast<uint32_t>((0xffffffffull - payload.size()) / 4);
  PutU32(&payload, LastCount(payload), count);
  const std::string head = FormatFrameHeader(payload.size() + std::size_t{count} * 4) + payload;

  const double before = ResidentMiB();
  CFrameReader reader;
  CFed fed = Feed(&reader, head, {});
  ASSERT_EQ(fed.status, Status::kMore) << fed.error;
  ASSERT_TRUE(reader.CellsApart());
  EXPECT_GE(reader.HeldBytes(), std::size_t{count} * 4);
  EXPECT_LT(ResidentMiB() - before, 16.0);

  // 64 MiB of cells arrive: about as much memory is taken.
  const std::size_t arriving = 64u << 20;
  for (std::size_t sent = 0; sent < arriving;) {
    const CFrameReader::CRoom room = reader.Room();
    const std::size_t n = std::min(room.size, arriving - sent);
    std::memset(room.data, 1, n);
    ASSERT_EQ(reader.Received(n), Status::kMore);
    sent += n;
  }
  const double grown = ResidentMiB() - before;
  EXPECT_GT(grown, 60.0);
  EXPECT_LT(grown, 90.0);
}

// A budget for the reader's charger: charges beyond `limit` bytes in all are refused, and the
// bytes held now are known.
struct CTestBudget {
  uint64_t limit;
  std::shared_ptr<uint64_t> held = std::make_shared<uint64_t>(0);
  CFrameReader::Charger Charger() {
    return [limit = limit, held = held](uint64_t bytes) -> std::shared_ptr<const void> {
      if (*held + bytes > limit) return nullptr;
      *held += bytes;
      return std::shared_ptr<const void>(new char(0), [held, bytes](const void* charge) {
        *held -= bytes;
        delete static_cast<const char*>(charge);
      });
    };
  }
};

// Cells and buffers are charged to the budget while the frame holds them: cells it refuses
// are dropped as they arrive and the frame still ends, with the request's members before them
// and Refused(); a buffer it refuses ends the frame; every charge goes once the memory goes.
TEST(FrameReaderTest, TheBudgetChargesWhatAFrameHoldsAndRefusedCellsAreDropped) {
  const std::string upload = FrameOf(EncodePacket(GridUpload(256 * 1024)));  // 1 MiB of cells
  struct Case {
    const char* label;
    uint64_t limit;
    bool refused;
  } cases[] = {
      {"within the budget", 2u << 20, false},
      {"beyond the budget", 512u << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CTestBudget budget{c.limit};
    CFrameReader reader;
    reader.SetCharger(budget.Charger());
    CFed fed = Feed(&reader, upload.substr(0, upload.size() / 2), {});
    ASSERT_EQ(fed.status, Status::kMore);
    EXPECT_EQ(*budget.held, c.refused ? 0u : 1u << 20);
    EXPECT_EQ(reader.HeldBytes() < (256u << 10), c.refused) << reader.HeldBytes();
    // The rest arrives in small pieces.
    std::size_t taken = fed.taken;
    Status status = Status::kMore;
    while (status == Status::kMore && taken < upload.size()) {
      const CFrameReader::CRoom room = reader.Room();
      const std::size_t n = std::min({room.size, upload.size() - taken, std::size_t{5000}});
      std::memcpy(room.data, upload.data() + taken, n);
      taken += n;
      status = reader.Received(n);
    }
    ASSERT_EQ(status, Status::kDone) << reader.Error();
    EXPECT_EQ(taken, upload.size());
    EXPECT_EQ(reader.Refused(), c.refused);
    const PacketPtr packet = reader.TakePacket();
    ASSERT_TRUE(packet);
    const auto& grid = dynamic_cast<const CVtrPk_GridOp&>(*packet);
    EXPECT_EQ(grid.m_GridName, "g");
    EXPECT_EQ(grid.m_GrdDataFLT.size(), c.refused ? 0u : 256u * 1024);
    EXPECT_EQ(*budget.held, 0u) << "the charge outlived the frame";
  }

  // A frame cut short, or forgotten by Start, lets its charge go.
  CTestBudget budget{2u << 20};
  CFrameReader reader;
  reader.SetCharger(budget.Charger());
  Feed(&reader, upload.substr(0, upload.size() / 2), {});
  EXPECT_EQ(*budget.held, 1u << 20);
  reader.Start();
  EXPECT_EQ(*budget.held, 0u);

  // A payload without a large array grows the buffer: beyond the budget, the frame ends.
  const std::string name(1u << 20, 'n');
  auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
  describe->m_GridName = name;
  const std::string long_name = FrameOf(EncodePacket(describe));
  CTestBudget small{256u << 10};
  reader.SetCharger(small.Charger());
  CFed fed = Feed(&reader, long_name, {});
  EXPECT_EQ(fed.status, Status::kFault);
  EXPECT_NE(fed.error.find("budget"), std::string::npos) << fed.error;
  EXPECT_EQ(*small.held, 0u);
  CTestBudget large{4u << 20};
  reader.SetCharger(large.Charger());
  fed = Feed(&reader, long_name, {});
  EXPECT_EQ(fed.status, Status::kDone) << fed.error;
  EXPECT_EQ(*large.held, 0u);
}

}  // namespace
}  // namespace vantrel
