"""Opens a dataset with rasterio and prints its geometry, then the cells of one window.

usage: read_with_rasterio.py NAME ROW COL ROWS COLS
First line: width height cell-width x-origin cell-height y-origin nodata dtype; then one cell a
line, row-major, as Python float reprs."""

import sys

import rasterio
from rasterio.windows import Window


def main() -> int:
    name = sys.argv[1]
    row, col, rows, cols = (int(v) for v in sys.argv[2:6])
    with rasterio.open(name) as grid:
        t = grid.transform
        print(grid.width, grid.height, repr(t.a), repr(t.c), repr(t.e), repr(t.f),
              repr(grid.nodata), grid.dtypes[0])
        cells = grid.read(1, window=Window(col, row, cols, rows))
        for value in cells.ravel():
            print(repr(float(value)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
