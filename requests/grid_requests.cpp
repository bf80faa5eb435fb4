// Describe, create, copy, kill and list: requests on whole stored grids that never touch cells.
// Describe, copy and kill resolve names against the server's root folder; create resolves them
// against the facade's root folder (the one given with the last window setup). Every path stays
// inside the server's root: the facade refuses any other, and lists only folders inside it.
#include <exception>
#include <filesystem>
#include <string>

#include "cache/layer_cache.h"
#include "protocol/packets.h"
#include "requests/request_processor.h"
#include "shell/paths.h"
#include "storage/grid_root.h"

namespace vantrel {
namespace {

// True when a folder above `path` (a name resolved against `root`), inside the root, is a grid,
// or a grid lies right below it. No grid is made there: a grid inside a grid would hide the one
// above from every later look, and a folder of grids is no grid. Checked before anything is
// removed to make room, so a refused request touches nothing.
bool InsideAGrid(const std::string& root, const std::string& path) {
  if (CGIO::HoldsGrids(path)) return true;
  const std::string relative = RootRelativeName(root, path);
  if (relative.empty() || relative.front() == '/') return false;  // the root, or not below it
  for (std::filesystem::path up = std::filesystem::path(relative).parent_path(); !up.empty();
       up = up.parent_path()) {
    if (CGIO::GridExists(MakeFilePath(root, up.string())) != 0) return true;
  }
  return false;
}

}  // namespace

PacketPtr CVtrIO::ProcessGridDescribe(const PacketPtr& request, CVtrPk_GridDescribe* packet) {
  const std::string path = ResolvePath(m_GridRoot, packet->m_GridName);
  ErrorCode code = ErrGridCannotFind;
  CGridInfo info;
  if (CGIO::GridExists(path) != 0 && CGIO::DescribeGrid(path, &info)) {
    packet->m_GridName = path;
    packet->m_GrdCountY = info.m_Rows;
    packet->m_GrdCountX = info.m_Cols;
    packet->m_CoordYLL = info.m_Box[1];
    packet->m_CoordXLL = info.m_Box[0];
    packet->m_CellSize = info.m_CellSize;
    packet->m_GrdCellType = info.m_CellType;
    packet->m_StatMin = info.m_Stats[0];
    packet->m_StatMax = info.m_Stats[1];
    packet->m_StatMean = info.m_Stats[2];
    packet->m_StatStdDev = info.m_Stats[3];
    code = ErrNone;
  }
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessGridCreate(const PacketPtr& request, CVtrPk_GridCreate* packet) {
  // The new grid takes the window's box and cell size, whatever geometry the request names.
  const CGridWindow window = CGIO::AccessWindow();
  if (!window.IsSet()) return MakeResponse(request, m_Log, ErrGridNoAccessWindow);

  ErrorCode code = ErrNone;
  std::string path;
  try {
    path = CGIO::GridPath(packet->m_GridName);
    if (CGIO::GridExists(path) != 0) {
      code = ErrGridAlreadyExists;
    } else if (InsideAGrid(CGIO::RootFolder(), path)) {
      code = ErrGridCannotCreate;
    } else {
      // Whatever was cached for this path is no longer the stored grid.
      CLayerCache::DropLayer(path);
      // A plain folder in the way makes room, unless it holds a sub-folder (or has become a
      // grid at the hands of another process since the look above). Whatever the removal
      // meets (another process changing the folder meanwhile), the create decides.
      try {
        if (CGIO::GridFolderExists(path) && CGIO::GridExists(path) == 0) {
          CGIO::RemoveGridFolder(path);
        }
      } catch (const std::exception&) {
      }
      const int handle =
          CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                packet->m_GrdCellType, window.m_CellSize, window.m_Box);
      if (handle < 0) {
        code = ErrGridCannotCreate;
      } else {
        CGIO::CellLyrClose(handle);
        packet->m_GridName = path;
      }
    }
  } catch (...) {
    code = ErrGridIOException;
  }
  // A create that failed because another process made the grid meanwhile finds it there.
  if (code == ErrGridCannotCreate || code == ErrGridIOException) {
    try {
      if (!path.empty() && CGIO::GridExists(path) != 0) code = ErrGridAlreadyExists;
    } catch (...) {
    }
  }
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessGridCopy(const PacketPtr& request, CVtrPk_GridCopy* packet) {
  ErrorCode code = ErrNone;
  std::string resolved;  // the destination's path, once resolved
  try {
    const std::string source = ResolvePath(m_GridRoot, packet->m_SrcGridName);
    const std::string destination = ResolvePath(m_GridRoot, packet->m_DstGridName);
    resolved = destination;
    packet->m_SrcGridName = source;
    packet->m_DstGridName = destination;
    // The destination is tested first: a copy onto a grid is refused even without a source.
    if (CGIO::GridExists(destination) != 0) {
      code = ErrGridAlreadyExists;
    } else if (CGIO::GridExists(source) == 0) {
      code = ErrGridCannotFind;
    } else if (InsideAGrid(m_GridRoot, destination)) {
      code = ErrGridCannotCopy;
    } else {
      CLayerCache::DropLayer(destination);
      // A plain folder in the way makes room, unless it has become a grid at the hands of
      // another process since the look above.
      if (CGIO::GridFolderExists(destination) && CGIO::GridExists(destination) == 0) {
        CGIO::RemoveGridFolder(destination);
      }
      code = CGIO::GridCopy(source, destination) < 0 ? ErrGridCannotCopy : ErrNone;
    }
  } catch (...) {
    code = ErrGridIOException;
  }
  // A copy that failed because another process made the grid meanwhile finds it there.
  if (code == ErrGridCannotCopy || code == ErrGridIOException) {
    try {
      if (!resolved.empty() && CGIO::GridExists(resolved) != 0) code = ErrGridAlreadyExists;
    } catch (...) {
    }
  }
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessGridKill(const PacketPtr& request, CVtrPk_GridKill* packet) {
  ErrorCode code = ErrNone;
  try {
    const std::string path = ResolvePath(m_GridRoot, packet->m_GridName);
    // The layer cached for this grid goes, under whatever name it was loaded, and whether or
    // not the grid exists.
    CLayerCache::DropLayer(path);
    if (CGIO::GridExists(path) == 0) {
      code = ErrGridCannotFind;
    } else {
      packet->m_GridName = path;
      // The library answers whether it deleted the grid: one that another process deleted
      // first (while this request looked, or waited for the folder) was not found here, even
      // when it was made anew since; a grid that survived its deletion is a failure, not a
      // success.
      long long before[4] = {};
      const bool stamped = CGIO::GridStamp(path, before) >= 0;
      if (CGIO::CellLyrDelete(path) < 0) {
        long long now[4] = {};
        const bool same = CGIO::GridExists(path) != 0 &&
                          (!stamped || (CGIO::GridStamp(path, now) >= 0 &&
                                        now[0] == before[0] && now[1] == before[1]));
        code = same ? ErrGridIOException : ErrGridCannotFind;
      }
    }
  } catch (...) {
    code = ErrGridIOException;
  }
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessGridList(const PacketPtr& request, CVtrPk_GridList* packet) {
  ErrorCode code = ErrNone;
  try {
    // The list root is taken as sent (not resolved against the server's root), but a folder
    // outside the server's root is treated as absent: nothing outside it is ever listed.
    // A local walk goes where the folder really leads, through no link; a store root lists
    // the keys below the folder.
    std::string folder;
    const bool inside = CGIO::ConfineFolder(
        packet->m_Root.empty() ? m_GridRoot : ForwardSlashes(packet->m_Root), &folder);
    // A listing cut short by an error answers that error, with the names found so far.
    const CListResult listed = inside ? CGIO::Root().ListGrids(folder, &packet->m_GridNames)
                                      : CListResult::kNoFolder;
    code = listed == CListResult::kListed     ? ErrNone
           : listed == CListResult::kNoFolder ? ErrGridCannotFind
                                              : ErrGridIOException;
  } catch (...) {
    code = ErrGridIOException;
  }
  return MakeResponse(request, m_Log, code);
}

}  // namespace vantrel
