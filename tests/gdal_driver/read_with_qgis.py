"""Opens a dataset as a QGIS raster layer (headless) and prints its size and extent, then the
cells of one block read through the layer's data provider.

usage: read_with_qgis.py NAME ROW COL ROWS COLS
First line: width height x-min y-max cell-size; then one cell a line, row-major: a Python float
repr, or "nodata". Exit 2 when the layer is not valid."""

import sys

from qgis.core import QgsApplication, QgsRasterLayer, QgsRectangle


def read(name: str, row: int, col: int, rows: int, cols: int) -> int:
    layer = QgsRasterLayer(name, "grid", "gdal")
    if not layer.isValid():
        print("layer not valid:", layer.error().message(), file=sys.stderr)
        return 2
    extent = layer.extent()
    size = layer.rasterUnitsPerPixelX()
    print(layer.width(), layer.height(), repr(extent.xMinimum()), repr(extent.yMaximum()),
          repr(size))
    x_min = extent.xMinimum() + col * size
    y_max = extent.yMaximum() - row * size
    rect = QgsRectangle(x_min, y_max - rows * size, x_min + cols * size, y_max)
    block = layer.dataProvider().block(1, rect, cols, rows)
    for r in range(rows):
        for c in range(cols):
            print("nodata" if block.isNoData(r, c) else repr(float(block.value(r, c))))
    return 0


def main() -> int:
    name = sys.argv[1]
    row, col, rows, cols = (int(v) for v in sys.argv[2:6])
    app = QgsApplication([], False)
    app.initQgis()
    try:
        # The layer is gone before QGIS shuts down (exitQgis with a live layer crashes).
        return read(name, row, col, rows, cols)
    finally:
        app.exitQgis()


if __name__ == "__main__":
    sys.exit(main())
