"""Writes NaN cells through rasterio's r+ mode, then reads them back masked.

usage: write_nan_with_rasterio.py NAME ROW COL
Writes a 2 x 3 window at (ROW, COL): NaN, 1.5, NaN / 2.5, NaN, 3.5. Then, from a new open, prints
the number of masked cells of that window and the number of NaN cells among what rasterio reads
unmasked, one per line."""

import sys

import numpy as np
import rasterio
from rasterio.windows import Window


def main() -> int:
    name = sys.argv[1]
    row, col = int(sys.argv[2]), int(sys.argv[3])
    nan = float("nan")
    cells = np.array([[nan, 1.5, nan], [2.5, nan, 3.5]], dtype="float32")
    with rasterio.open(name, "r+") as grid:
        grid.write(cells, 1, window=Window(col, row, 3, 2))
    with rasterio.open(name) as grid:
        window = Window(col, row, 3, 2)
        masked = grid.read(1, window=window, masked=True)
        plain = grid.read(1, window=window)
        print(int(np.ma.count_masked(masked)))
        print(int(np.isnan(plain).sum()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
