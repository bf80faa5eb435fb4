// A solid block write whose merge gives the block's own cells is stored straight from the
// request and merged into memory later: the stored grid and the layer's cells must be exactly
// what merging first and then saving gives, and the merge must be done before anything else
// reads or changes the layer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memgrid/mem_grid_solid.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

// The bytes of every cell of the grid at `path` (of `type`) as the library reads it back.
std::vector<unsigned char> StoredBytes(const std::string& path, int32_t type) {
  std::vector<unsigned char> bytes;
  if (type == 1) {
    const std::vector<int32_t> cells = ReadIntGrid(path);
    bytes.resize(cells.size() * 4);
    if (!cells.empty()) std::memcpy(bytes.data(), cells.data(), bytes.size());
  } else {
    const std::vector<float> cells = ReadFloatGrid(path);
    bytes.resize(cells.size() * 4);
    if (!cells.empty()) std::memcpy(bytes.data(), cells.data(), bytes.size());
  }
  return bytes;
}

// The bytes of the layer's cells (reading them settles the layer).
std::vector<unsigned char> LayerBytes(CVtrMemGrid_Solid* layer) {
  const void* cells = layer->m_GrdCellType == 1 ? static_cast<const void*>(layer->IntCells().data())
                                                : static_cast<const void*>(layer->FloatCells().data());
  const std::size_t count = layer->m_GrdCellType == 1 ? layer->IntCells().size()
                                                      : layer->FloatCells().size();
  std::vector<unsigned char> bytes(count * 4);
  if (count > 0) std::memcpy(bytes.data(), cells, bytes.size());
  return bytes;
}

// A copy of a block request (its arrays included).
std::shared_ptr<CVtrPk_BlockOp> CopyOf(const CVtrPk_BlockOp& block) {
  auto copy = BlockRequest(block.m_GrdCellType, block.m_BlkMinY, block.m_BlkMaxX,
                           block.m_GrdCountY, block.m_GrdCountX);
  copy->m_Transparency = block.m_Transparency;
  copy->m_MissingINT = block.m_MissingINT;
  copy->m_MissingFLT = block.m_MissingFLT;
  copy->m_BlkDataINT = block.m_BlkDataINT;
  copy->m_BlkDataFLT = block.m_BlkDataFLT;
  return copy;
}

class SolidStoreFirstTest : public LayerTest {};

// What a block's cells hold.
enum class Fill {
  kValues,         // values only
  kClientMissing,  // one cell holds the block's missing value (-9999 / -9999.5)
  kLibraryMissing  // the block's missing value is the library's, and one cell holds it
};

TEST_F(SolidStoreFirstTest, StoredAndHeldCellsAreThoseOfMergingFirst) {
  struct Case {
    int32_t layer_type, block_type, transparency;
    int32_t row, col, rows, cols;  // the block's placement in the 4 x 5 window
    Fill fill;
    bool stored_first;  // the block qualifies for being stored before its merge
  };
  const Case cases[] = {
      // Replacing blocks of the layer's type, inside, partly outside and covering the window.
      {1, 1, 0, 1, 1, 2, 3, Fill::kValues, true},
      {2, 2, 0, 1, 1, 2, 3, Fill::kValues, true},
      {1, 1, 0, -1, -2, 3, 4, Fill::kValues, true},
      {2, 2, 0, 2, 3, 4, 4, Fill::kValues, true},
      {2, 2, 0, -1, -1, 6, 7, Fill::kValues, true},
      {1, 1, 0, 0, 0, 4, 5, Fill::kLibraryMissing, true},
      {2, 2, 0, 0, 1, 3, 4, Fill::kLibraryMissing, true},
      // A transparent block with no missing cell keeps nothing of the layer.
      {1, 1, 1, 0, 0, 4, 5, Fill::kValues, true},
      {2, 2, 1, 1, 2, 3, 3, Fill::kValues, true},
      // Merged first: the block's missing value must become the library's, the layer's cells
      // are kept or added to, or the cells are converted.
      {1, 1, 0, 0, 0, 4, 5, Fill::kClientMissing, false},
      {2, 2, 0, 1, 1, 2, 3, Fill::kClientMissing, false},
      {1, 1, 1, 0, 0, 4, 5, Fill::kClientMissing, false},
      {2, 2, 1, 0, 0, 4, 5, Fill::kLibraryMissing, false},
      {1, 1, 2, 0, 0, 4, 5, Fill::kValues, false},
      {2, 2, 2, -1, 0, 3, 5, Fill::kValues, false},
      {1, 2, 0, 0, 0, 4, 5, Fill::kValues, false},
      {2, 1, 0, 0, 0, 4, 5, Fill::kValues, false},
      // Nothing shared: nothing to store either way.
      {1, 1, 0, 4, 0, 2, 5, Fill::kValues, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "layer " << c.layer_type << " block " << c.block_type << " transparency "
                 << c.transparency << " at " << c.row << "," << c.col << " " << c.rows << "x"
                 << c.cols << " fill " << static_cast<int>(c.fill));
    const std::string path = GridPath("g"), reference_path = GridPath("ref");
    MakeGridWithAMissingCell(path, c.layer_type);
    MakeGridWithAMissingCell(reference_path, c.layer_type);
    CVtrMemGrid_Solid layer(path, nullptr), reference(reference_path, nullptr);
    ASSERT_EQ(layer.Load(""), ErrNone);
    ASSERT_EQ(reference.Load(""), ErrNone);

    auto block = BlockRequest(c.block_type, c.row, c.col, c.rows, c.cols);
    block->m_Transparency = c.transparency;
    if (c.fill == Fill::kLibraryMissing) {
      block->m_MissingINT = CGIO::MissingInt();
      block->m_MissingFLT = CGIO::MissingFloat();
    }
    const std::size_t cells = static_cast<std::size_t>(c.rows) * c.cols;
    for (std::size_t k = 0; k < cells; ++k) {
      if (c.block_type == 1) {
        block->m_BlkDataINT.push_back(static_cast<int32_t>(700 + k));
      } else {
        block->m_BlkDataFLT.push_back(700.5f + static_cast<float>(k));
      }
    }
    // The missing cell lies in the block's middle, which the window always shares here.
    if (c.fill != Fill::kValues) {
      const std::size_t middle = cells / 2;
      if (c.block_type == 1) block->m_BlkDataINT[middle] = block->m_MissingINT;
      if (c.block_type != 1) block->m_BlkDataFLT[middle] = block->m_MissingFLT;
    }
    auto reference_block = CopyOf(*block);

    ASSERT_EQ(layer.PutBlock(block.get()), ErrNone);
    EXPECT_EQ(layer.MergePending(), c.stored_first);
    ASSERT_EQ(reference.MergeBlock(reference_block.get()), ErrNone);
    ASSERT_EQ(reference.Save(""), ErrNone);

    // The stored grid before the layer settles, then the layer's cells.
    EXPECT_EQ(StoredBytes(path, c.layer_type), StoredBytes(reference_path, c.layer_type));
    EXPECT_EQ(LayerBytes(&layer), LayerBytes(&reference));
    EXPECT_FALSE(layer.MergePending());
    // Stored first or not, the layer goes on matching its stored grid: a second block is
    // stored in place and merged over the first.
    auto second = BlockRequest(c.layer_type, 0, 0, 2, 2);
    second->m_Transparency = 2;
    if (c.layer_type == 1) second->m_BlkDataINT.assign(4, 3);
    if (c.layer_type != 1) second->m_BlkDataFLT.assign(4, 3.0f);
    auto reference_second = CopyOf(*second);
    ASSERT_EQ(layer.PutBlock(second.get()), ErrNone);
    ASSERT_EQ(reference.PutBlock(reference_second.get()), ErrNone);
    EXPECT_EQ(StoredBytes(path, c.layer_type), StoredBytes(reference_path, c.layer_type));
    EXPECT_EQ(LayerBytes(&layer), LayerBytes(&reference));
  }
}

TEST_F(SolidStoreFirstTest, EveryEntryPointMergesThePendingBlockFirst) {
  // Each entry point, called while a stored block waits to be merged, with what it must see.
  // `check` gets the layer (pending) and the reference (merged and saved).
  const std::string path = GridPath("g"), reference_path = GridPath("ref");
  using Check = std::function<void(CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference)>;
  struct Case {
    const char* name;
    Check check;
  };
  const auto read_block = [](CVtrMemGrid_Solid* layer, bool lend) {
    auto p = BlockRequest(2, 0, 0, 4, 5);
    EXPECT_EQ(lend ? layer->LendBlock(p.get()) : layer->GetBlock(p.get()), ErrNone);
    return Wire(*p);
  };
  const Case cases[] = {
      {"GetBlock",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         EXPECT_EQ(read_block(layer, false), read_block(reference, false));
       }},
      {"LendBlock",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         EXPECT_EQ(read_block(layer, true), read_block(reference, true));
       }},
      {"LendCells",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         CLentCells lent, reference_lent;
         ASSERT_TRUE(layer->LendCells(-1, -1.0f, &lent));
         ASSERT_TRUE(reference->LendCells(-1, -1.0f, &reference_lent));
         EXPECT_FALSE(layer->MergePending());
         EXPECT_EQ(LayerBytes(layer), LayerBytes(reference));
       }},
      {"CellFloat",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         EXPECT_EQ(layer->CellFloat(1, 1), reference->CellFloat(1, 1));
       }},
      {"PutBlock adding to the cells",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         for (CVtrMemGrid_Solid* l : {layer, reference}) {
           auto p = BlockRequest(2, 1, 1, 1, 1);
           p->m_Transparency = 2;
           p->m_BlkDataFLT = {1.0f};
           ASSERT_EQ(l->PutBlock(p.get()), ErrNone);
         }
         EXPECT_EQ(StoredBytes(path, 2), StoredBytes(reference_path, 2));
         EXPECT_EQ(LayerBytes(layer), LayerBytes(reference));
       }},
      {"PutBlock stored first again",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         for (CVtrMemGrid_Solid* l : {layer, reference}) {
           auto p = BlockRequest(2, 2, 2, 1, 2);
           p->m_BlkDataFLT = {5.0f, 6.0f};
           ASSERT_EQ(l->PutBlock(p.get()), ErrNone);
         }
         EXPECT_EQ(StoredBytes(path, 2), StoredBytes(reference_path, 2));
         EXPECT_EQ(LayerBytes(layer), LayerBytes(reference));
       }},
      {"Save to another path",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         const std::string other = GridPath("other");
         ASSERT_EQ(layer->Save(other), ErrNone);
         EXPECT_EQ(StoredBytes(other, 2), StoredBytes(reference_path, 2));
         EXPECT_EQ(LayerBytes(layer), LayerBytes(reference));
       }},
      {"Settle",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         layer->Settle();
         EXPECT_FALSE(layer->MergePending());
         EXPECT_EQ(LayerBytes(layer), LayerBytes(reference));
       }},
      {"PutGrid replacing every cell",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid*) {
         auto p = std::make_unique<CVtrPk_GridOp>();
         p->m_GrdCellType = 2;
         p->m_GrdCountY = kRows;
         p->m_GrdCountX = kCols;
         p->m_CoordXLL = 100;
         p->m_CoordYLL = 200;
         p->m_CellSize = 10;
         p->m_MissingFLT = -1.0f;
         p->m_GrdDataFLT.assign(kRows * kCols, 9.0f);
         ASSERT_EQ(layer->PutGrid(p.get()), ErrNone);
         EXPECT_FALSE(layer->MergePending());
         EXPECT_EQ(layer->FloatCells(), FloatCells(kRows * kCols, 9.0f));
         EXPECT_EQ(ReadFloatGrid(path), std::vector<float>(kRows * kCols, 9.0f));
       }},
      {"Load reading every cell again",
       [&](CVtrMemGrid_Solid* layer, CVtrMemGrid_Solid* reference) {
         ASSERT_EQ(layer->Load(""), ErrNone);
         EXPECT_FALSE(layer->MergePending());
         EXPECT_EQ(LayerBytes(layer), LayerBytes(reference));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeGridWithAMissingCell(path, 2);
    MakeGridWithAMissingCell(reference_path, 2);
    CVtrMemGrid_Solid layer(path, nullptr), reference(reference_path, nullptr);
    ASSERT_EQ(layer.Load(""), ErrNone);
    ASSERT_EQ(reference.Load(""), ErrNone);
    // A block over the missing cell (1, 2) and past the window's eastern edge.
    auto block = BlockRequest(2, 0, 1, 3, 5);
    for (int k = 0; k < 15; ++k) block->m_BlkDataFLT.push_back(50.0f + static_cast<float>(k));
    auto reference_block = CopyOf(*block);
    ASSERT_EQ(layer.PutBlock(block.get()), ErrNone);
    ASSERT_TRUE(layer.MergePending());
    EXPECT_TRUE(block->m_BlkDataFLT.empty());  // moved into the layer, not copied
    ASSERT_EQ(reference.PutBlock(reference_block.get()), ErrNone);
    c.check(&layer, &reference);
    EXPECT_FALSE(layer.MergePending());
  }
}

TEST_F(SolidStoreFirstTest, ALayerWithAPendingMergeIsDroppedWithoutIt) {
  // Freeing or resetting the layer needs no merge: the stored grid already holds the block.
  const std::string path = GridPath("g");
  MakeGridWithAMissingCell(path, 1);
  auto layer = std::make_unique<CVtrMemGrid_Solid>(path, nullptr);
  ASSERT_EQ(layer->Load(""), ErrNone);
  auto block = BlockRequest(1, 0, 0, 1, 5);
  block->m_BlkDataINT = {1, 2, 3, 4, 5};
  ASSERT_EQ(layer->PutBlock(block.get()), ErrNone);
  ASSERT_TRUE(layer->MergePending());
  layer->Reset();
  EXPECT_FALSE(layer->MergePending());
  EXPECT_TRUE(layer->IntCells().empty());
  const std::vector<int32_t> stored = ReadIntGrid(path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRows * kCols));
  EXPECT_EQ(std::vector<int32_t>(stored.begin(), stored.begin() + 5),
            (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
