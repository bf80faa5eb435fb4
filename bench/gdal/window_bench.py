"""rasterio's open plus one 1024 x 1024 window read, and gdal_translate of the whole 4096 x 4096
grid, through the CORVANE driver beside the same from a local tiled GeoTIFF of the same cells
(the baseline), measured in the same run; optionally also through another build's plugin (the
driver before a change) for a before/after comparison in that same run.

usage: /usr/bin/python3 bench/gdal/window_bench.py [--build DIR] [--old-plugins [LABEL=]DIR]...
                                                   [--old-build [LABEL=]DIR]...
                                                   [--size N] [--reps R] [--opens K]
`--old-plugins` measures another build's plugin against this build's server; `--old-build`
measures another build's server through its own plugin (a change on both sides), each server on
a port of its own over the same root.
The open + window figure is the median over K opens (default 200) per source, made in rounds of
50 (each round one Python process, after 10 unmeasured opens) that take turns between the
sources, so that a load on the machine falls on all of them alike; the gdal_translate figure is
the median of R runs (default 5), which take turns too, each bounded to 300 s. The server runs
with a memory ceiling that holds the grid (solid mode), then with the default one. The machine may be shared, so the figures are noisy: read them beside
the baseline of the same run."""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from translate_bench import Server, make_bench_root, median_of  # noqa: E402

TIMEOUT_S = 300

# Runs in a child process, so that each plugin is the only CORVANE driver GDAL loads.
OPEN_AND_READ = r"""
import statistics, sys, time
import rasterio
from rasterio.windows import Window
name, opens, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = Window(side, side, side, side)
for i in range(10 + opens):
    start = time.perf_counter()
    with rasterio.open(name) as grid:
        cells = grid.read(1, window=window)
    if i >= 10:
        print((time.perf_counter() - start) * 1000)
assert cells.shape == (side, side)
print(float(cells.astype('float64').sum()))
"""
ROUND = 50


def open_and_read(name: str, opens: int, side: int, env: dict) -> tuple:
    """Milliseconds of each open + window read, and the checksum of the window's cells."""
    run = subprocess.run(["/usr/bin/python3", "-c", OPEN_AND_READ, name, str(opens), str(side)],
                         env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
    if run.returncode != 0:
        raise RuntimeError(run.stderr)
    lines = run.stdout.split()
    return [float(v) for v in lines[:-1]], float(lines[-1])


def in_turns(sources: dict, rounds: int, measure) -> dict:
    """measure(source) for each source in turn, `rounds` times: every figure's list."""
    figures = {label: [] for label in sources}
    for _ in range(rounds):
        for label, source in sources.items():
            figures[label].extend(measure(source))
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    repo = Path(__file__).resolve().parents[2]
    parser.add_argument("--build", default=str(repo / "build"))
    parser.add_argument("--old-plugins", action="append", default=[],
                        help="folder holding another build's gdal_CORVANE.so, measured beside "
                             "(LABEL=DIR names it; may be given several times)")
    parser.add_argument("--old-build", action="append", default=[],
                        help="another build folder whose server and plugin are measured beside "
                             "(LABEL=DIR names it; may be given several times)")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--opens", type=int, default=200)
    options = parser.parse_args()
    build = Path(options.build)
    plugins = {"driver": build / "lib" / "gdalplugins"}
    for number, given in enumerate(options.old_plugins):
        label, _, folder = given.rpartition("=")
        if not label:
            label = "old driver" if number == 0 else f"old driver {number + 1}"
        plugins[label] = Path(folder)
    # Each server build with the plugins measured through it.
    servers = {"": (build, dict(plugins))}
    for number, given in enumerate(options.old_build):
        label, _, folder = given.rpartition("=")
        if not label:
            label = "old build" if number == 0 else f"old build {number + 1}"
        servers[label] = (Path(folder), {label: Path(folder) / "lib" / "gdalplugins"})
        plugins[label] = Path(folder) / "lib" / "gdalplugins"
    for label, folder in plugins.items():
        if not (folder / "gdal_CORVANE.so").is_file():
            print(f"{folder}/gdal_CORVANE.so ({label}) is not built", file=sys.stderr)
            return 2
    envs = {label: dict(os.environ, GDAL_DRIVER_PATH=str(folder))
            for label, folder in plugins.items()}
    size = options.size
    side = min(1024, size // 2)

    work = Path(tempfile.mkdtemp(prefix="corvane-window-bench-"))
    try:
        root, local, out = make_bench_root(work, size)
        translate = ["gdal_translate", "-q"]
        any_env = next(iter(envs.values()))

        sums = {}

        def windows(source: tuple) -> list:
            name, env = source
            times, sums[name] = open_and_read(name, ROUND, side, env)
            return times

        def translates(source: tuple) -> list:
            name, env = source
            return [median_of(1, translate + [name, str(out)], env, out)]

        rounds = max(1, options.opens // ROUND)
        print(f"{size} x {size} float cells; rasterio open + {side} x {side} window (median of "
              f"{rounds * ROUND}), gdal_translate of the whole grid (median of {options.reps})")
        print(f"{'source':<40}{'open+window ms':>15}{'x local':>9}{'translate s':>13}"
              f"{'x local':>9}")
        for mode, server_env in (("solid", {"VTR_RAM_CEILING_MB": "4096"}), ("default", {})):
            running = []
            try:
                sources = {"local tiled GeoTIFF (baseline)": (str(local), any_env)}
                for server_build, measured in servers.values():
                    server = Server(server_build / "bin", root, server_env)
                    running.append(server)
                    name = f"CORVANE:127.0.0.1:{server.port}:big"
                    for label in measured:
                        env = envs[label]
                        # One unmeasured copy first: a solid server reads the grid into memory
                        # once.
                        subprocess.run(translate + [name, str(out)], env=env, check=True,
                                       timeout=TIMEOUT_S)
                        sources[f"server {mode}, {label}"] = (name, env)
                opened = in_turns(sources, rounds, windows)
                copied = in_turns(sources, options.reps, translates)
                base = [statistics.median(opened["local tiled GeoTIFF (baseline)"]),
                        statistics.median(copied["local tiled GeoTIFF (baseline)"])]
                for label, (source, _) in sources.items():
                    ms = statistics.median(opened[label])
                    seconds = statistics.median(copied[label])
                    same = "" if sums[source] == sums[str(local)] else "  (window cells DIFFER)"
                    print(f"{label:<40}{ms:>15.2f}{ms / base[0]:>9.2f}{seconds:>13.3f}"
                          f"{seconds / base[1]:>9.2f}{same}", flush=True)
            finally:
                for server in running:
                    server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
