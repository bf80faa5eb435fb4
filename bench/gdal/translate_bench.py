"""gdal_translate of a 4096 x 4096 float grid out of the server through the CORVANE driver, for
several driver block sizes, beside the same gdal_translate from a local tiled GeoTIFF of the
same cells (the baseline), measured in the same run.

usage: /usr/bin/python3 bench/gdal/translate_bench.py [--build DIR] [--size N] [--reps R]
                                                      [--blocks 256x256,4096x64,...]
The server runs twice over one temporary root: with the default memory ceiling (a window this
large gives hollow mode: every block is read from the stored file) and with a larger ceiling
(solid mode: the grid is held in memory after the first read). Each gdal_translate is killed
after 300 s; the figures are the median of R runs (default 3). The machine may be shared, so the
figures are noisy: read them beside the baseline of the same run."""

from __future__ import annotations

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
from osgeo import gdal

TIMEOUT_S = 300
DEFAULT_BLOCKS = "256x256,512x512,1024x1024,2048x2048,4096x64,4096x256,4096x1024"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_grid(path: Path, size: int) -> None:
    """A tiled, uncompressed float GeoTIFF: a smooth surface with a few missing cells."""
    gdal.UseExceptions()
    driver = gdal.GetDriverByName("GTiff")
    ds = driver.Create(str(path), size, size, 1, gdal.GDT_Float32,
                       ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    ds.SetGeoTransform([500000, 10, 0, 4100000 + 10 * size, 0, -10])
    band = ds.GetRasterBand(1)
    missing = float(np.finfo(np.float32).min)
    band.SetNoDataValue(missing)
    cols = np.arange(size, dtype=np.float32)
    for row0 in range(0, size, 512):
        rows = np.arange(row0, min(size, row0 + 512), dtype=np.float32)[:, None]
        cells = (500 + 200 * np.sin(rows / 300.0) * np.cos(cols / 450.0)).astype(np.float32)
        cells[(rows.astype(np.int64) * 7 + cols.astype(np.int64) * 3) % 1009 == 0] = missing
        band.WriteArray(cells, 0, row0)
    ds = None


class Server:
    def __init__(self, bin_dir: Path, root: Path, env: dict) -> None:
        self.port = free_port()
        self.log = open(root.parent / f"server-{self.port}.log", "wb")
        self.process = subprocess.Popen(
            [str(bin_dir / "corvane-server"), str(self.port), str(root)], cwd=str(root),
            env=dict(os.environ, VTR_BIND_ADDRESS="127.0.0.1", **env), stdout=self.log,
            stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("the server did not start")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def make_bench_root(work: Path, size: int) -> tuple:
    """Under `work`: a local GeoTIFF of size x size cells, a server root holding the same file
    as grid "big", and the path an output file goes to. Returns (root, local file, output)."""
    root = work / "root"
    (root / "big").mkdir(parents=True)
    local = work / "local.tif"
    write_grid(local, size)
    shutil.copy(local, root / "big" / "grid.tif")
    return root, local, work / "out.tif"


def timed(args: list, env: dict) -> float:
    """Seconds `args` took. A plain wait, with a timer that kills the program after TIMEOUT_S
    (subprocess's own timeout polls the child in steps of up to 50 ms, which would round every
    figure up to one); raises TimeoutExpired after a kill, CalledProcessError on a failure."""
    start = time.perf_counter()
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL)
    killer = threading.Timer(TIMEOUT_S, process.kill)
    killer.start()
    try:
        code = process.wait()
    finally:
        killer.cancel()
    seconds = time.perf_counter() - start
    if seconds >= TIMEOUT_S and code != 0:
        raise subprocess.TimeoutExpired(args, TIMEOUT_S)
    if code != 0:
        raise subprocess.CalledProcessError(code, args)
    return seconds


def median_of(reps: int, args: list, env: dict, out: Path) -> float:
    times = []
    for _ in range(reps):
        if out.exists():
            out.unlink()
        times.append(timed(args, env))
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    repo = Path(__file__).resolve().parents[2]
    parser.add_argument("--build", default=str(repo / "build"))
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--blocks", default=DEFAULT_BLOCKS)
    options = parser.parse_args()
    build = Path(options.build)
    plugins = build / "lib" / "gdalplugins"
    if not (plugins / "gdal_CORVANE.so").is_file():
        print(f"{plugins}/gdal_CORVANE.so is not built", file=sys.stderr)
        return 2
    env = dict(os.environ, GDAL_DRIVER_PATH=str(plugins))
    blocks = [tuple(int(v) for v in b.split("x")) for b in options.blocks.split(",")]
    size = options.size
    megabytes = size * size * 4 / 2**20

    work = Path(tempfile.mkdtemp(prefix="corvane-gdal-bench-"))
    try:
        root, local, out = make_bench_root(work, size)
        translate = ["gdal_translate", "-q"]

        baseline = median_of(options.reps, translate + [str(local), str(out)], env, out)
        print(f"{size} x {size} float cells ({megabytes:.0f} MiB), gdal_translate to a striped "
              f"GeoTIFF, median of {options.reps}")
        print(f"{'source':<34}{'seconds':>9}{'MiB/s':>9}{'x baseline':>12}")
        print(f"{'local tiled GeoTIFF (baseline)':<34}{baseline:>9.3f}"
              f"{megabytes / baseline:>9.0f}{1.0:>12.2f}")
        for mode, server_env in (("hollow", {}), ("solid", {"VTR_RAM_CEILING_MB": "4096"})):
            server = Server(build / "bin", root, server_env)
            try:
                name = f"CORVANE:127.0.0.1:{server.port}:big"
                info = subprocess.run(["gdalinfo", name], env=env, capture_output=True,
                                      text=True, timeout=TIMEOUT_S)
                if info.returncode != 0:
                    print(info.stderr, file=sys.stderr)
                    return 1
                window = subprocess.run(
                    [str(build / "bin" / "corvane"), "--port", str(server.port), "window", "get"],
                    capture_output=True, text=True, timeout=TIMEOUT_S).stdout
                blocks_only = "blocks only" in window
                print(f"  (server {mode}: the server reports "
                      f"{'blocks only' if blocks_only else 'whole grids and blocks'})")
                for bx, by in blocks:
                    args = translate + ["-oo", f"BLOCKXSIZE={bx}", "-oo", f"BLOCKYSIZE={by}",
                                        name, str(out)]
                    # One unmeasured run first: a solid server reads the grid into memory once.
                    timed(args, env)
                    seconds = median_of(options.reps, args, env, out)
                    label = f"server {mode}, blocks {bx}x{by}"
                    print(f"{label:<34}{seconds:>9.3f}{megabytes / seconds:>9.0f}"
                          f"{seconds / baseline:>12.2f}", flush=True)
                # The copy holds the server's cells: the same checksum as the local file.
                sums = [subprocess.run(["gdalinfo", "-checksum", str(p)], env=env,
                                       capture_output=True, text=True).stdout
                        for p in (out, local)]
                same = [l for l in sums[0].splitlines() if "Checksum" in l] == \
                       [l for l in sums[1].splitlines() if "Checksum" in l]
                print(f"  ({mode}: last copy's checksum {'equals' if same else 'DIFFERS FROM'} "
                      f"the local file's)")
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
