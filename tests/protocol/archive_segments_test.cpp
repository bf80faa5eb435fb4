// The gather form of the archive: its ranges joined are the archive's bytes exactly, large cell
// arrays are ranges inside the packet's own arrays (not copies), and a refused packet leaves
// nothing behind.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/archive.h"
#include "tests/protocol/part_fill.h"
#include "tests/protocol/sample_packets.h"

namespace vantrel {
namespace {

std::string Joined(const CArchiveSegments& segments) {
  std::string out;
  for (const CArchiveSegments::CRange& range : segments.Ranges()) {
    EXPECT_GT(range.size, 0u);
    out.append(range.data, range.size);
  }
  return out;
}

// True when some range is exactly the bytes of `cells` in place.
template <class Cells>
bool Borrows(const CArchiveSegments& segments, const Cells& cells) {
  for (const CArchiveSegments::CRange& range : segments.Ranges()) {
    if (range.data == reinterpret_cast<const char*>(cells.data()) &&
        range.size == cells.size() * 4) {
      return true;
    }
  }
  return false;
}

template <class Cells>
void Fill(Cells* cells, std::size_t count) {
  cells->resize(count);
  for (std::size_t i = 0; i < count; ++i) (*cells)[i] = static_cast<int32_t>(i * 2654435761u);
}

struct SegmentCase {
  const char* name;
  std::function<PacketPtr()> make;
  // Which arrays must be borrowed: grid INT, grid FLT / block INT, block FLT.
  bool borrow_first;
  bool borrow_second;
};

std::shared_ptr<CVtrPk_GridOp> GridOp(std::size_t ints, std::size_t floats) {
  auto op = testing_samples::SampleGridOp();
  Fill(&op->m_GrdDataINT, ints);
  Fill(&op->m_GrdDataFLT, floats);
  return op;
}

std::shared_ptr<CVtrPk_BlockOp> BlockOp(std::size_t ints, std::size_t floats) {
  auto op = testing_samples::SampleBlockOp();
  Fill(&op->m_BlkDataINT, ints);
  Fill(&op->m_BlkDataFLT, floats);
  return op;
}

TEST(ArchiveSegmentsTest, RangesJoinToTheArchiveAndLargeArraysStayInPlace) {
  const std::vector<SegmentCase> cases = {
      {"large float grid", [] { return GridOp(0, 1 << 20); }, false, true},
      {"large int grid", [] { return GridOp(1 << 20, 0); }, true, false},
      {"both grid arrays large", [] { return GridOp(5000, 300000); }, true, true},
      {"16 KiB is borrowed", [] { return GridOp(4096, 3); }, true, false},
      {"just under 16 KiB is copied", [] { return GridOp(4095, 3); }, false, false},
      {"large float block", [] { return BlockOp(6, 1 << 18); }, false, true},
      {"large int block beside a small float array", [] { return BlockOp(1 << 18, 1); }, true,
       false},
      {"empty arrays", [] { return GridOp(0, 0); }, false, false},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketPtr packet = c.make();
    CArchiveSegments segments;
    EncodePacketSegments(packet.get(), &segments);
    const std::string archive = EncodePacket(packet);
    EXPECT_EQ(segments.Size(), archive.size());
    EXPECT_EQ(Joined(segments), archive);
    if (auto* grid = dynamic_cast<CVtrPk_GridOp*>(packet.get())) {
      EXPECT_EQ(Borrows(segments, grid->m_GrdDataINT), c.borrow_first);
      EXPECT_EQ(Borrows(segments, grid->m_GrdDataFLT), c.borrow_second);
    } else {
      auto* block = dynamic_cast<CVtrPk_BlockOp*>(packet.get());
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(Borrows(segments, block->m_BlkDataINT), c.borrow_first);
      EXPECT_EQ(Borrows(segments, block->m_BlkDataFLT), c.borrow_second);
    }
  }
}

TEST(ArchiveSegmentsTest, EveryClassAndTheEmptyPointerMatchTheArchive) {
  std::vector<PacketPtr> samples = testing_samples::AllSamples();
  samples.push_back(PacketPtr());
  CArchiveSegments segments;  // reused: each encoding replaces the last
  for (const PacketPtr& sample : samples) {
    SCOPED_TRACE(sample ? typeid(*sample).name() : "null");
    EncodePacketSegments(sample.get(), &segments);
    EXPECT_EQ(Joined(segments), EncodePacket(sample));
  }
}

TEST(ArchiveSegmentsTest, UnregisteredClassThrowsAndLeavesNothing) {
  struct Unregistered : CVtrPk_GridOp {};
  Unregistered stranger;
  Fill(&stranger.m_GrdDataFLT, 1 << 16);
  CArchiveSegments segments;
  EncodePacketSegments(testing_samples::SampleGridOp().get(), &segments);
  EXPECT_THROW(EncodePacketSegments(&stranger, &segments), std::runtime_error);
  EXPECT_EQ(segments.Size(), 0u);
  EXPECT_TRUE(segments.Ranges().empty());
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Lent runs stand for the array of their kind: the archive, in one piece and as ranges, is the
// archive of the same packet holding those cells in its array, and every run is sent in place.
TEST(ArchiveLentCellsTest, RunsEncodeAsTheArrayTheyStandFor) {
  struct Case {
    const char* what;
    bool is_int;
    std::vector<std::size_t> run_cells;  // cells of each run, taken one after another
  };
  const Case cases[] = {
      {"one float run", false, {4096}},
      {"several int runs, some small", true, {3, 1000, 1, 9000}},
      {"an empty run among others", false, {10, 0, 20}},
      {"no runs at all", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t total = 0;
    for (std::size_t n : c.run_cells) total += n;
    auto source = std::make_shared<IntCells>();
    Fill(source.get(), total);

    auto filled = testing_samples::SampleBlockOp();
    filled->m_BlkDataINT.clear();
    filled->m_BlkDataFLT.clear();
    auto lent = std::make_shared<CVtrPk_BlockOp>(*filled);
    if (c.is_int) {
      filled->m_BlkDataINT.assign(source->begin(), source->end());
    } else {
      filled->m_BlkDataFLT.resize(total);
      std::memcpy(filled->m_BlkDataFLT.data(), source->data(), total * 4);
    }
    lent->m_BlkLent.m_Owner = source;
    lent->m_BlkLent.m_IsInt = c.is_int;
    lent->m_BlkLent.m_Count = total;
    const char* at = reinterpret_cast<const char*>(source->data());
    for (std::size_t n : c.run_cells) {
      lent->m_BlkLent.m_Runs.push_back({at, n * 4});
      at += n * 4;
    }

    const std::string expected = EncodePacket(PacketPtr(filled));
    EXPECT_EQ(EncodePacket(PacketPtr(lent)), expected);
    EXPECT_EQ(EncodedSize(lent.get()), expected.size());
    CArchiveSegments segments;
    EncodePacketSegments(lent.get(), &segments);
    EXPECT_EQ(Joined(segments), expected);
    for (const CLentCells::CRun& run : lent->m_BlkLent.m_Runs) {
      if (run.bytes == 0) continue;
      bool in_place = false;
      for (const CArchiveSegments::CRange& range : segments.Ranges()) {
        in_place = in_place || (range.data == run.data && range.size == run.bytes);
      }
      EXPECT_TRUE(in_place) << "a run of " << run.bytes << " bytes was copied";
    }
  }
}

// Cells made only as they are sent: the bytes counted ready are always final, each FillMore
// moves that count on by a part, and the string form makes every part first.
TEST(ArchiveLentCellsTest, CellsMadeAsTheyAreSentAreReadyOnlyOnceFilled) {
  struct Case {
    const char* what;
    std::size_t cells;
    std::size_t part;
    bool as_int;  // the int array, with the float array after it on the wire
  };
  const Case cases[] = {
      {"parts that divide the cells", 6000, 1000, false},
      {"a short last part", 5000, 2048, false},
      {"one part for all", 4096, 4096, false},
      {"bytes of their own after the cells", 6000, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> cells(c.cells);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i * 0.75f;
    const std::string expected = EncodePacket(PacketPtr(testing_samples::FilledBlock(cells, c.as_int)));

    std::shared_ptr<testing_samples::CPartFill> fill;
    auto lent = testing_samples::PartFilledBlock(cells, c.part, &fill, c.as_int);
    EXPECT_EQ(EncodedSize(lent.get()), expected.size());
    CArchiveSegments segments;
    EncodePacketSegments(lent.get(), &segments);
    ASSERT_EQ(segments.Size(), expected.size());
    const std::size_t cells_at = segments.ReadyBytes();
    EXPECT_LT(cells_at, expected.size());
    EXPECT_EQ(fill->m_Calls, 0);
    for (std::size_t filled = 0;;) {
      const std::size_t ready = segments.ReadyBytes();
      EXPECT_EQ(ready, filled == c.cells ? expected.size() : cells_at + 4 * filled);
      EXPECT_EQ(Joined(segments).substr(0, ready), expected.substr(0, ready));
      if (ready == segments.Size()) break;
      segments.FillMore();
      filled = std::min(c.cells, filled + c.part);
    }
    EXPECT_EQ(Joined(segments), expected);
    EXPECT_EQ(fill->m_Calls, static_cast<int>((c.cells + c.part - 1) / c.part));
    segments.FillMore();  // nothing left: no more parts are asked for
    EXPECT_EQ(fill->m_Calls, static_cast<int>((c.cells + c.part - 1) / c.part));

    auto other = testing_samples::PartFilledBlock(cells, c.part, &fill, c.as_int);
    EXPECT_EQ(EncodePacket(PacketPtr(other)), expected);
  }
}

}  // namespace
}  // namespace vantrel
