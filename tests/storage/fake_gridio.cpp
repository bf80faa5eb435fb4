// A stand-in raster library for tests of the binding and the facade. One source, built into
// several modules by compile definitions:
//   FAKE_NO_SETUP           GridIOSetup is not exported
//   FAKE_SETUP_RESULT=n     what GridIOSetup answers (default 1)
//   <EntryPoint>=Other      renames one entry point, so that the library lacks it
// Every entry point counts its calls (FakeGridioCalls); those that take a grid's path keep the
// last one given (FakeGridioLastPath). Environment variables drive the rest:
//   FAKE_GRIDIO_FAIL_PUT_ROW=N   the Nth PutWindowRow call since GridIOSetup answers -1
//   FAKE_GRIDIO_EXITS            incremented by each GridIOExit (survives dlclose)
// The access window is kept like the real library does: rows and columns are the box's height
// and width over the cell size (0 when the cell size is not positive).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gridio/gridio.h"

#ifndef FAKE_SETUP_RESULT
#define FAKE_SETUP_RESULT 1
#endif

namespace {

enum EntryIndex {
#define FAKE_INDEX(ret, name, params) k_##name,
  GRIDIO_ALL_ENTRY_POINTS(FAKE_INDEX)
#undef FAKE_INDEX
  kEntryCount
};

const char* const kEntryNames[] = {
#define FAKE_NAME(ret, name, params) #name,
    GRIDIO_ALL_ENTRY_POINTS(FAKE_NAME)
#undef FAKE_NAME
};

int g_Calls[kEntryCount];
char g_LastPath[4096];
int g_PutRowCalls = 0;
int g_WindowRows = 0;
int g_WindowCols = 0;

void Count(EntryIndex index) { ++g_Calls[index]; }

void CountPath(EntryIndex index, const char* path) {
  Count(index);
  std::snprintf(g_LastPath, sizeof g_LastPath, "%s", path);
}

int EnvInt(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : 0;
}

}  // namespace

extern "C" {

// Calls of the entry point `name` since load or FakeGridioReset; -1 for an unknown name.
int FakeGridioCalls(const char* name) {
  for (int i = 0; i < kEntryCount; ++i) {
    if (std::strcmp(kEntryNames[i], name) == 0) return g_Calls[i];
  }
  return -1;
}

// The path given to the last call of an entry point that takes one ("" when none yet).
const char* FakeGridioLastPath() { return g_LastPath; }

void FakeGridioReset() {
  std::memset(g_Calls, 0, sizeof g_Calls);
  g_LastPath[0] = '\0';
  g_PutRowCalls = 0;
}

// The entry points with behaviour of their own are defined below; the others count their call
// and answer 0. Renaming the special ones keeps their generic bodies out of the way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define GridIOSetup Generic_GridIOSetup
#define GridIOExit Generic_GridIOExit
#define GetMissingFloat Generic_GetMissingFloat
#define GridExists Generic_GridExists
#define DescribeGridDbl Generic_DescribeGridDbl
#define AccessWindowSet Generic_AccessWindowSet
#define WindowRows Generic_WindowRows
#define WindowCols Generic_WindowCols
#define PutWindowRow Generic_PutWindowRow
#define GridHold Generic_GridHold
#define GridIdentity Generic_GridIdentity
#define GridStamp Generic_GridStamp
#define CellLayerReplaceUnnamed Generic_CellLayerReplaceUnnamed
#define CellLayerReplace Generic_CellLayerReplace
#define FAKE_GENERIC(ret, name, params) \
  ret name params {                   \
    Count(k_##name);                  \
    return 0;                         \
  }
GRIDIO_ALL_ENTRY_POINTS(FAKE_GENERIC)
#undef FAKE_GENERIC
#undef GridIOSetup
#undef GridIOExit
#undef GetMissingFloat
#undef GridExists
#undef DescribeGridDbl
#undef AccessWindowSet
#undef WindowRows
#undef WindowCols
#undef PutWindowRow
#undef GridHold
#undef GridIdentity
#undef GridStamp
#undef CellLayerReplaceUnnamed
#undef CellLayerReplace
#pragma GCC diagnostic pop

#ifndef FAKE_NO_SETUP
int GridIOSetup(void) {
  Count(k_GridIOSetup);
  g_PutRowCalls = 0;
  return FAKE_SETUP_RESULT;
}
#endif

int GridIOExit(void) {
  Count(k_GridIOExit);
  char text[16];
  std::snprintf(text, sizeof text, "%d", EnvInt("FAKE_GRIDIO_EXITS") + 1);
  setenv("FAKE_GRIDIO_EXITS", text, 1);
  return 1;
}

// A value other than -FLT_MAX, so that tests see it comes from here.
int GetMissingFloat(float* value) {
  Count(k_GetMissingFloat);
  *value = -3.0e38f;
  return 1;
}

int GridExists(const char* path) {
  CountPath(k_GridExists, path);
  return 1;
}

int CellLayerReplace(const char* path, int, int, int, double, const double*) {
  CountPath(k_CellLayerReplace, path);
  return 0;
}

int CellLayerReplaceUnnamed(const char* path, int, int, int, double, const double*) {
  CountPath(k_CellLayerReplaceUnnamed, path);
  return 0;
}

int GridStamp(const char* path, long long*) {
  CountPath(k_GridStamp, path);
  return 0;
}

int GridIdentity(const char* path, long long*) {
  CountPath(k_GridIdentity, path);
  return 0;
}

int GridHold(const char* path) {
  CountPath(k_GridHold, path);
  return 0;
}

// Every grid: 3 rows, 4 columns of 10 map units from (0, 0), integer cells.
int DescribeGridDbl(const char*, double* cell_size, int* rows, int* cols, double* box,
                    double* stats, int* cell_type, int* class_count, int* record_length) {
  Count(k_DescribeGridDbl);
  *cell_size = 10;
  *rows = 3;
  *cols = 4;
  const double grid_box[4] = {0, 0, 40, 30};
  const double grid_stats[4] = {1, 12, 6.5, 3.45};
  for (int i = 0; i < 4; ++i) {
    box[i] = grid_box[i];
    stats[i] = grid_stats[i];
  }
  *cell_type = 1;
  *class_count = 0;
  *record_length = 0;
  return 1;
}

int AccessWindowSet(const double* box, double cell_size, double* out_box) {
  Count(k_AccessWindowSet);
  g_WindowRows = g_WindowCols = 0;
  if (cell_size > 0) {
    g_WindowRows = static_cast<int>(std::ceil((box[3] - box[1]) / cell_size - 1e-6));
    g_WindowCols = static_cast<int>(std::ceil((box[2] - box[0]) / cell_size - 1e-6));
  }
  for (int i = 0; i < 4; ++i) out_box[i] = box[i];
  return 1;
}

int WindowRows(void) {
  Count(k_WindowRows);
  return g_WindowRows;
}

int WindowCols(void) {
  Count(k_WindowCols);
  return g_WindowCols;
}

int PutWindowRow(int, int, const void*) {
  Count(k_PutWindowRow);
  return ++g_PutRowCalls == EnvInt("FAKE_GRIDIO_FAIL_PUT_ROW") ? -1 : 1;
}

}  // extern "C"
