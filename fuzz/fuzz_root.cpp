#include "fuzz/fuzz_root.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>

#include "storage/gio.h"

namespace vantrel {
namespace fuzzing {
namespace {

namespace fs = boost::filesystem;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fuzz root: %s\n", why.c_str());
  std::abort();
}

// The raster library beside this program (the build's bin folder), else the configured one.
std::string LibraryPath() {
  boost::system::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = self.parent_path() / "libcorvane_gridio.so";
    if (fs::exists(beside, error)) return beside.string();
  }
  return std::string(CORVANE_BIN_DIR) + "/libcorvane_gridio.so";
}

// The library stays loaded for the life of the process: the holder is never destroyed, so
// that no exit-time destructor reaches the facade after the facade's own state is gone.
void LoadLibrary() {
  static CGIO_Holder* holder = [] {
    const std::string path = LibraryPath();
    // A reference of our own keeps the library mapped after the facade's exit-time dlclose, so
    // that the leak check at exit still sees (and can name) what the library holds.
    dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    setenv("VTR_GRIDIO_LIB", path.c_str(), 1);
    return new CGIO_Holder();
  }();
  if (!holder->IsReady()) Die("the raster library " + LibraryPath() + " does not load");
}

struct GridSpec {
  const char* name;
  int cell_type;  // 1 integer, 2 float
  int rows, cols;
  double x_ll, y_ll, cell_size;
};

// Cell (r, c) of a described grid: a pattern with a few missing cells.
void WriteGrid(const std::string& path, const GridSpec& spec) {
  fs::create_directories(fs::path(path).parent_path());
  const double box[4] = {spec.x_ll, spec.y_ll, spec.x_ll + spec.cols * spec.cell_size,
                         spec.y_ll + spec.rows * spec.cell_size};
  double out_box[4];
  if (CGIO::AccessWindowSet(box, spec.cell_size, out_box) < 0) Die("window for " + path);
  const int handle = CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                           spec.cell_type, spec.cell_size, box);
  if (handle < 0) Die("cannot create " + path);
  std::vector<int32_t> ints(spec.cols);
  std::vector<float> floats(spec.cols);
  for (int r = 0; r < spec.rows; ++r) {
    for (int c = 0; c < spec.cols; ++c) {
      const bool missing = (r * spec.cols + c) % 11 == 3;
      ints[c] = missing ? CGIO::MissingInt() : 10 * r + c;
      floats[c] = missing ? CGIO::MissingFloat() : 100.5f * r - 0.25f * c;
    }
    const void* row = spec.cell_type == 1 ? static_cast<const void*>(ints.data())
                                          : static_cast<const void*>(floats.data());
    if (CGIO::PutWindowRow(handle, r, row) < 0) Die("cannot write " + path);
  }
  CGIO::CellLyrClose(handle);
}

std::string MakeBase() {
  std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) Die("no temporary folder");
  return buffer.data();
}

}  // namespace

CFuzzRoot::CFuzzRoot() : m_Base(MakeBase()), m_Root(m_Base + "/root"), m_Pristine(m_Base + "/pristine") {
  LoadLibrary();
  CGIO::SetConfinementRoot("");
  static const GridSpec kGrids[] = {
      {"g_int", 1, 8, 8, 0, 0, 10},
      {"g_flt", 2, 6, 5, 20, 10, 10},   // shifted by whole cells
      {"g_half", 1, 4, 4, 5, 5, 20},    // coarser and off the others' alignment
      {"sub/g_sub", 2, 3, 3, 0, 0, 10},
  };
  for (const GridSpec& spec : kGrids) WriteGrid(m_Pristine + "/" + spec.name, spec);
  WriteGrid(m_Base + "/outside/g_out", kGrids[0]);
  fs::create_directories(m_Pristine + "/plain_folder");
  std::ofstream(m_Pristine + "/plain_file") << "not a grid\n";
  // Links out of the root (to a folder, to a grid, to a link), and one that stays inside; their
  // relative targets lead to the same places from the pristine copy and from the root.
  fs::create_symlink("../outside", m_Pristine + "/lnk_out");
  fs::create_symlink("../outside/g_out", m_Pristine + "/lnk_grid");
  fs::create_symlink("lnk_grid", m_Pristine + "/lnk_lnk");
  fs::create_symlink("g_int", m_Pristine + "/lnk_in");
  m_OutsideStamp = OutsideStamp();
  CGIO::AccessWindow().Clear();
  Restore();
}

CFuzzRoot::~CFuzzRoot() {
  boost::system::error_code ignored;
  fs::remove_all(m_Base, ignored);
}

void CFuzzRoot::Restore() {
  // std::filesystem copies without syncing each file to disk (Boost's copy_file syncs), which
  // matters at thousands of inputs a minute.
  std::error_code error;
  std::filesystem::remove_all(m_Root, error);
  std::filesystem::copy(m_Pristine, m_Root,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        error);
  if (error) Die("cannot restore " + m_Root + ": " + error.message());
}

std::string CFuzzRoot::OutsideStamp() const {
  std::string stamp;
  for (fs::recursive_directory_iterator it(m_Base + "/outside"), end; it != end; ++it) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    stamp += it->path().string() + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return stamp;
}

bool CFuzzRoot::OutsideIntact() const { return OutsideStamp() == m_OutsideStamp; }

}  // namespace fuzzing
}  // namespace vantrel
