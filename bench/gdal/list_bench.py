"""`gdalinfo CORVANE:HOST:PORT` (the root's grids as subdatasets) for roots of many grids,
beside `corvane list` of the same root (the baseline: the same GridList request without GDAL),
measured in the same run; optionally also through another build's plugin (the driver before a
change) in that same run.

usage: /usr/bin/python3 bench/gdal/list_bench.py [--build DIR] [--old-plugins DIR]
                                                 [--counts 10000,20000,40000] [--reps R]
Each root holds copies of one 2 x 2 grid. Every figure is the median of R runs (default 3),
each bounded to 300 s (a run that takes longer is shown as "> 300")."""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from osgeo import gdal

sys.path.insert(0, str(Path(__file__).resolve().parent))
from translate_bench import Server, timed  # noqa: E402

TIMEOUT_S = 300


def tiny_grid(path: Path) -> None:
    gdal.UseExceptions()
    ds = gdal.GetDriverByName("GTiff").Create(str(path), 2, 2, 1, gdal.GDT_Int32)
    ds.SetGeoTransform([0, 1, 0, 2, 0, -1])
    ds.GetRasterBand(1).WriteArray(np.arange(4, dtype=np.int32).reshape(2, 2))
    ds = None


def median_seconds(reps: int, args: list, env: dict) -> float:
    times = []
    for _ in range(reps):
        try:
            times.append(timed(args, env))
        except subprocess.TimeoutExpired:
            return float("inf")
    return statistics.median(times)


def shown(seconds: float) -> str:
    return f"> {TIMEOUT_S}" if seconds == float("inf") else f"{seconds:.3f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    repo = Path(__file__).resolve().parents[2]
    parser.add_argument("--build", default=str(repo / "build"))
    parser.add_argument("--old-plugins", default="",
                        help="folder holding another build's gdal_CORVANE.so, measured beside")
    parser.add_argument("--counts", default="10000,20000,40000")
    parser.add_argument("--reps", type=int, default=3)
    options = parser.parse_args()
    build = Path(options.build)
    plugins = {"driver": build / "lib" / "gdalplugins"}
    if options.old_plugins:
        plugins["old driver"] = Path(options.old_plugins)
    for label, folder in plugins.items():
        if not (folder / "gdal_CORVANE.so").is_file():
            print(f"{folder}/gdal_CORVANE.so ({label}) is not built", file=sys.stderr)
            return 2
    counts = [int(c) for c in options.counts.split(",")]

    work = Path(tempfile.mkdtemp(prefix="corvane-list-bench-"))
    try:
        tiny = work / "tiny.tif"
        tiny_grid(tiny)
        labels = ["corvane list (baseline)"] + [f"gdalinfo, {label}" for label in plugins]
        print(f"seconds to list a root, median of {options.reps}")
        print(f"{'grids':>8}" + "".join(f"{label:>26}" for label in labels))
        made = 0
        root = work / "root"
        root.mkdir()
        for count in counts:
            for i in range(made, count):
                folder = root / f"g{i}"
                folder.mkdir()
                shutil.copy(tiny, folder / "grid.tif")
            made = max(made, count)
            server = Server(build / "bin", root, {})
            try:
                cli = [str(build / "bin" / "corvane"), "--port", str(server.port), "list"]
                figures = [median_seconds(options.reps, cli, dict(os.environ))]
                name = f"CORVANE:127.0.0.1:{server.port}"
                for folder in plugins.values():
                    env = dict(os.environ, GDAL_DRIVER_PATH=str(folder))
                    figures.append(median_seconds(options.reps, ["gdalinfo", name], env))
            finally:
                server.stop()
            print(f"{count:>8}" + "".join(f"{shown(f):>26}" for f in figures), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
