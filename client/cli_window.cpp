// The access-window steps that window, pull, push, block and render share.
#include "client/cli_window.h"

#include <memory>
#include <string>
#include <vector>

#include "client/cli_exchange.h"
#include "client/cli_numbers.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {

// Asks the server about its access window and about stored grids, and turns the answers into
// Window values, text and JSON fields. Each request goes through Exchange, and the caller's output
// is written only once that has returned kExitOk. Server codes that are an expected answer, such
// as no window being set, are passed to Exchange as accepted and then read from the reply.
// WindowForGrid chains the steps: describe the grid, get the window, set one from the grid if
// there is none, then check that the two overlap.
std::string BoundsText(const Window& w) {
  return CoordText(w.x_ll) + ", " + CoordText(w.y_ll) + ", " + CoordText(w.East()) + ", " +
         CoordText(w.North());
}

// Also nested under "window" in the failure object of WindowForGrid. The cell_type that a Window
// carries is not among the fields.
JsonObject WindowFields(const Window& w) {
  JsonObject fields;
  fields.Add("rows", w.rows)
      .Add("cols", w.cols)
      .Add("x_ll", w.x_ll)
      .Add("y_ll", w.y_ll)
      .Add("cell_size", w.cell_size)
      .Add("block_only", w.block_only);
  return fields;
}

int SetWindowFromGrid(const CliContext& context, const char* name, const std::string& grid,
                      Window* window, bool* kept) {
  auto request = std::make_shared<CVtrPk_AccWndSet>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_AccWndSet> r;
  // Accepting this code makes an existing window a normal outcome: the reply is read either way,
  // and `*kept` tells the two apart.
  int code = Exchange(context, name, request, AccWndSet, &r, {ErrGridAccessWindowExists});
  if (code != kExitOk) return code;
  *kept = r->m_ErrorCode == ErrGridAccessWindowExists;
  *window = WindowOf(*r);
  return kExitOk;
}

int GetWindow(const CliContext& context, const char* name, Window* window, bool* have) {
  std::shared_ptr<CVtrPk_AccWndGet> r;
  int code = Exchange(context, name, std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, &r,
                      {ErrGridNoAccessWindow});
  if (code != kExitOk) return code;
  *have = r->m_ErrorCode == ErrNone;
  // With no window set, `*window` keeps what the caller had in it, so `*have` must be looked at
  // first.
  if (*have) *window = WindowOf(*r);
  return kExitOk;
}

int MakeWindow(const CliContext& context, const char* name, const Window& asked, Window* window) {
  auto request = WindowMakeRequest(asked);
  std::shared_ptr<CVtrPk_AccWndMake> r;
  // No server code is accepted here, unlike in the two functions above, so a refusal ends in the
  // error return.
  int code = Exchange(context, name, request, AccWndMake, &r);
  if (code != kExitOk) return code;
  *window = WindowOf(*r);
  return kExitOk;
}

int DescribeGrid(const CliContext& context, const char* name, const std::string& grid,
                 Window* geometry) {
  auto request = std::make_shared<CVtrPk_GridDescribe>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_GridDescribe> r;
  int code = Exchange(context, name, request, GridDescribe, &r);
  if (code != kExitOk) return code;
  *geometry = GeometryOf(*r);
  return kExitOk;
}

int WindowForGrid(const CliContext& context, const char* name, const std::string& grid,
                  Window* window, Window* geometry) {
  // Kept locally because the overlap check needs the grid's geometry even when the caller passes
  // null for `geometry`.
  Window own;
  int code = DescribeGrid(context, name, grid, &own);
  bool have = false, kept = false;
  if (code == kExitOk) code = GetWindow(context, name, window, &have);
  // Another client may set a window between the two requests. The reply then holds that window, so
  // `kept` can be ignored and the overlap check below still judges the one in force.
  if (code == kExitOk && !have) code = SetWindowFromGrid(context, name, grid, window, &kept);
  if (code != kExitOk) return code;
  // Filled before the overlap check, so the caller gets the geometry even when the grid is
  // refused.
  if (geometry != nullptr) *geometry = own;
  if (window->Overlaps(own)) return kExitOk;
  return Fail(kExitServerError, name,
              "grid '" + grid + "' (west, south, east, north " + BoundsText(own) +
                  ") does not overlap the server's access window (" + BoundsText(*window) +
                  "): every cell would be missing. " + kFixedWindowHelp,
              JsonObject()
                  .Add("grid", grid)
                  .Add("grid_bounds", std::vector<double>{own.x_ll, own.y_ll, own.East(),
                                                          own.North()})
                  .Add("window", WindowFields(*window)));
}

}  // namespace cli
}  // namespace vantrel
