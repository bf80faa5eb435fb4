// Block reads answered with the solid layer's own rows: what goes on the wire is exactly what a
// copied block would send, and lent cells stay as they were while the layer changes or goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memgrid/mem_grid_solid.h"
#include "protocol/archive.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

// The block cells a client decodes from the packet's archive, as floats either way.
std::vector<float> SentCells(const CVtrPk_BlockOp& packet) {
  PacketPtr back;
  std::string why;
  const std::string bytes = Wire(packet);
  EXPECT_TRUE(DecodePacket(bytes.data(), bytes.size(), &back, &why)) << why;
  const auto* block = dynamic_cast<const CVtrPk_BlockOp*>(back.get());
  if (block == nullptr) return {};
  if (block->m_GrdCellType == 1) return {block->m_BlkDataINT.begin(), block->m_BlkDataINT.end()};
  return {block->m_BlkDataFLT.begin(), block->m_BlkDataFLT.end()};
}

class SolidLendTest : public LayerTest {
 protected:
  // A layer over a stored grid of `type` whose row 1 holds one missing cell (column 2).
  void MakeLayer(int32_t type) {
    m_Path = GridPath("g");
    MakeGridWithAMissingCell(m_Path, type);
    m_Layer = std::make_unique<CVtrMemGrid_Solid>(m_Path, nullptr);
    ASSERT_EQ(m_Layer->Open(""), ErrNone);
  }

  std::string m_Path;
  std::unique_ptr<CVtrMemGrid_Solid> m_Layer;
};

TEST_F(SolidLendTest, LentBlocksSendWhatACopiedBlockSends) {
  struct Case {
    const char* what;
    int32_t grid_type, asked_type, row, col, rows, cols;
    bool own_missing;  // the request's missing value is the layer's
    bool lent;         // expected to go out as the layer's rows
  };
  const Case cases[] = {
      {"whole float layer, other missing value", 2, 2, 0, 0, 4, 5, false, true},
      {"whole float layer, the layer's missing value", 2, 2, 0, 0, 4, 5, true, true},
      {"rows with and without the missing cell, int", 1, 1, 0, 0, 3, 5, false, true},
      {"type left to the layer", 1, 0, 1, 0, 2, 5, false, true},
      {"narrow block inside", 2, 2, 1, 1, 2, 3, false, false},
      {"block over the corner", 2, 2, -1, 0, 3, 5, false, false},
      {"float layer asked as integers", 2, 1, 0, 0, 4, 5, false, false},
      {"no rows", 2, 2, 0, 0, 0, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeLayer(c.grid_type);
    auto copied = BlockRequest(c.asked_type, c.row, c.col, c.rows, c.cols);
    if (c.own_missing) {
      copied->m_MissingINT = CGIO::MissingInt();
      copied->m_MissingFLT = CGIO::MissingFloat();
    }
    auto lent = std::make_shared<CVtrPk_BlockOp>(*copied);
    ASSERT_EQ(m_Layer->GetBlock(copied.get()), ErrNone);
    ASSERT_EQ(m_Layer->LendBlock(lent.get()), ErrNone);
    EXPECT_EQ(lent->m_BlkLent.m_Owner != nullptr, c.lent);
    EXPECT_EQ(lent->m_GrdCellType, copied->m_GrdCellType);
    EXPECT_EQ(Wire(*lent), Wire(*copied));
    // Asked twice, with what the layer learnt about its rows the first time.
    auto again = BlockRequest(c.asked_type, c.row, c.col, c.rows, c.cols);
    again->m_MissingINT = copied->m_MissingINT;
    again->m_MissingFLT = copied->m_MissingFLT;
    ASSERT_EQ(m_Layer->LendBlock(again.get()), ErrNone);
    EXPECT_EQ(Wire(*again), Wire(*copied));
    m_Layer.reset();
  }
}

// The whole layer lent to a grid answer goes out as a copy of its cells with the missing ones
// in the asked value, also when asked a second time with what the layer learnt the first.
TEST_F(SolidLendTest, TheWholeLayerLentSendsWhatACopySends) {
  for (int32_t type : {1, 2}) {
    for (bool own_missing : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (own_missing ? ", the layer's missing value" : ""));
      MakeLayer(type);
      CVtrPk_GridOp copied;
      copied.m_MissingINT = own_missing ? CGIO::MissingInt() : -7;
      copied.m_MissingFLT = own_missing ? CGIO::MissingFloat() : -7.5f;
      if (type == 1) {
        for (int32_t v : m_Layer->IntCells()) {
          copied.m_GrdDataINT.push_back(v == CGIO::MissingInt() ? copied.m_MissingINT : v);
        }
      } else {
        for (float v : m_Layer->FloatCells()) {
          copied.m_GrdDataFLT.push_back(v == CGIO::MissingFloat() ? copied.m_MissingFLT : v);
        }
      }
      for (int round = 0; round < 2; ++round) {
        CVtrPk_GridOp lent;
        lent.m_MissingINT = copied.m_MissingINT;
        lent.m_MissingFLT = copied.m_MissingFLT;
        ASSERT_TRUE(m_Layer->LendCells(lent.m_MissingINT, lent.m_MissingFLT, &lent.m_GrdLent));
        EXPECT_EQ(lent.m_GrdLent.m_Fill != nullptr, !own_missing);
        EXPECT_EQ(EncodePacket(PacketPtr(std::make_shared<CVtrPk_GridOp>(lent))),
                  EncodePacket(PacketPtr(std::make_shared<CVtrPk_GridOp>(copied))));
      }
      m_Layer.reset();
    }
  }
}

// Whatever happens to the layer after the lend, the lent packet sends the cells of the moment
// it was answered, also the rows it copies only as it is sent (and under ASan, reading them
// after the layer is gone would be caught).
TEST_F(SolidLendTest, LentCellsOutliveChangesOfTheLayer) {
  struct Case {
    const char* what;
    void (*change)(std::unique_ptr<CVtrMemGrid_Solid>* layer);
  };
  const Case cases[] = {
      {"a block merged into memory",
       [](std::unique_ptr<CVtrMemGrid_Solid>* layer) {
         auto write = BlockRequest(2, 0, 0, 2, 5);
         write->m_BlkDataFLT.assign(10, 500.0f);
         ASSERT_EQ((*layer)->MergeBlock(write.get()), ErrNone);
       }},
      {"reset", [](std::unique_ptr<CVtrMemGrid_Solid>* layer) { (*layer)->Reset(); }},
      {"reloaded", [](std::unique_ptr<CVtrMemGrid_Solid>* layer) {
         ASSERT_EQ((*layer)->Load(""), ErrNone);
       }},
      {"destroyed", [](std::unique_ptr<CVtrMemGrid_Solid>* layer) { layer->reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeLayer(2);
    auto lent = BlockRequest(2, 0, 0, 4, 5);
    ASSERT_EQ(m_Layer->LendBlock(lent.get()), ErrNone);
    ASSERT_NE(lent->m_BlkLent.m_Owner, nullptr);
    // Lent alike; its row with a missing cell is copied only when it is encoded.
    auto unsent = BlockRequest(2, 0, 0, 4, 5);
    ASSERT_EQ(m_Layer->LendBlock(unsent.get()), ErrNone);
    ASSERT_NE(unsent->m_BlkLent.m_Fill, nullptr);
    const std::vector<float> before = SentCells(*lent);
    c.change(&m_Layer);
    EXPECT_EQ(SentCells(*lent), before);
    EXPECT_EQ(SentCells(*unsent), before);
  }
  // The merge itself reached the layer: a new lend shows it.
  MakeLayer(2);
  auto held = BlockRequest(2, 0, 0, 4, 5);
  ASSERT_EQ(m_Layer->LendBlock(held.get()), ErrNone);
  auto write = BlockRequest(2, 0, 0, 1, 5);
  write->m_BlkDataFLT.assign(5, 500.0f);
  ASSERT_EQ(m_Layer->MergeBlock(write.get()), ErrNone);
  auto fresh = BlockRequest(2, 0, 0, 1, 5);
  ASSERT_EQ(m_Layer->LendBlock(fresh.get()), ErrNone);
  EXPECT_EQ(SentCells(*fresh), std::vector<float>(5, 500.0f));
  EXPECT_NE(SentCells(*held)[0], 500.0f);
}

// A row once found free of missing cells that gets one by a merge is searched again: the new
// missing cell goes out as the request's missing value.
TEST_F(SolidLendTest, ARowThatGainsAMissingCellIsSearchedAgain) {
  MakeLayer(2);
  auto first = BlockRequest(2, 0, 0, 4, 5);
  ASSERT_EQ(m_Layer->LendBlock(first.get()), ErrNone);  // row 0 learnt free of missing cells
  first.reset();
  auto write = BlockRequest(2, 0, 0, 1, 5);
  write->m_Transparency = 0;
  write->m_BlkDataFLT = {1, 2, write->m_MissingFLT, 4, 5};  // the block's missing value
  ASSERT_EQ(m_Layer->MergeBlock(write.get()), ErrNone);
  ASSERT_EQ(m_Layer->FloatCells()[2], CGIO::MissingFloat());
  auto read = BlockRequest(2, 0, 0, 1, 5);
  ASSERT_EQ(m_Layer->LendBlock(read.get()), ErrNone);
  EXPECT_EQ(SentCells(*read), (std::vector<float>{1, 2, read->m_MissingFLT, 4, 5}));
}

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
