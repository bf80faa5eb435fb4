#!/usr/bin/python3
"""Store root against local root and GDAL /vsis3/ alone, end to end, in one run.

Run by store_bench.sh, which brings up the object store and puts its endpoint, keys and bucket
in the environment (AWS_S3_ENDPOINT, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_HTTPS,
AWS_VIRTUAL_HOSTING, CEPH_NODE_BUCKET). Servers are corvane-server processes on 127.0.0.1,
spoken to through the Python client; every loop is bounded by a count and a time limit.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
from osgeo import gdal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "client", "python"))
import corvane  # noqa: E402

GRID = 4096          # cells on a side of the grid read
BLOCK = 1024         # cells on a side of the block read
AT = 1024            # row and column of the block read
PAUSE_S = 0.020      # pause after each timed exchange (a quiet server answers each request)
CASE_LIMIT_S = 120.0  # bound on the timed repetitions of any one case
SOLID_MB, HOLLOW_MB = 1024, 1


def fail(why):
    sys.exit(f"store_bench: {why}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One corvane-server on 127.0.0.1 over `root`; stopped by its own PID."""

    def __init__(self, binary, root, scratch, name, ram_mb, io_mode="1", cache=None):
        self.log_dir = os.path.join(scratch, "logs", name)
        self.cache_dir = os.path.join(scratch, "cache", cache or name)
        os.makedirs(self.log_dir, exist_ok=True)
        env = dict(os.environ, VTR_LOG_DIR=self.log_dir, VTR_STORE_CACHE=self.cache_dir,
                   VTR_RAM_CEILING_MB=str(ram_mb), VTR_IO_MODE=io_mode)
        for _ in range(5):  # another process may take the free port first
            self.port = free_port()
            self.proc = subprocess.Popen([binary, str(self.port), root], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20.0
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    corvane.Client(port=self.port, timeout=1.0).ping()
                    self.client = corvane.Client(port=self.port, timeout=60.0)
                    return
                except (corvane.CorvaneError, OSError):
                    time.sleep(0.02)
            self.stop()
        fail(f"corvane-server on {root} did not start: {self.proc.stderr.read()[-500:]!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stderr.close()


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1e3


def repeat(reps, one):
    """`one()` returns ms; run up to `reps` times within CASE_LIMIT_S, pausing between."""
    values = []
    deadline = time.monotonic() + CASE_LIMIT_S
    while len(values) < reps and time.monotonic() < deadline:
        ms = one()
        values.append(ms)
        time.sleep(max(PAUSE_S, min(ms / 1e3, 0.05)))
    return values


def stats(values):
    v = sorted(values)
    if not v:
        return float("nan"), float("nan"), 0
    return v[(len(v) - 1) // 2], v[min(len(v) - 1, int(0.9 * len(v) + 0.5) - 1)], len(v)


# --- the store's objects, through GDAL's VSI ----------------------------------------------

def find_base(bucket, grid_key):
    """The key of the GeoTIFF the store grid at `grid_key` names: every small object under the
    grid's key is read as JSON, and the string in it naming an existing object of at least a
    quarter of the grid's cells is taken (the base; packs are small)."""
    gdal.VSICurlClearCache()
    folder = f"/vsis3/{bucket}/{grid_key}"
    names = gdal.ReadDirRecursive(folder) or []
    found = []

    def strings(value):
        if isinstance(value, str):
            yield value
        elif isinstance(value, dict):
            for item in value.values():
                yield from strings(item)
        elif isinstance(value, list):
            for item in value:
                yield from strings(item)

    for name in names:
        path = f"{folder}/{name}"
        st = gdal.VSIStatL(path)
        if st is None or st.size > (1 << 20):
            continue
        try:
            doc = json.loads(read_object(path))
        except ValueError:
            continue
        for text in strings(doc):
            for candidate in (f"/vsis3/{bucket}/{text}", f"{folder}/{text}"):
                st = gdal.VSIStatL(candidate)
                if st is not None and st.size >= GRID * GRID:
                    found.append((candidate, path))
    if not found:
        fail(f"no base GeoTIFF named by the objects under {folder} ({names})")
    return found[-1]


def read_object(path):
    f = gdal.VSIFOpenL(path, "rb")
    if f is None:
        fail(f"cannot open {path}")
    try:
        chunks = []
        while True:
            chunk = gdal.VSIFReadL(1, 16 << 20, f)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        gdal.VSIFCloseL(f)


def gdal_cases(base, reps, cold_reps):
    """GDAL alone: cold = caches cleared, open and read; warm = the same dataset again."""
    def cold():
        gdal.VSICurlClearCache()
        start = time.perf_counter()
        ds = gdal.Open(base)
        data = ds.GetRasterBand(1).ReadRaster(AT, AT, BLOCK, BLOCK)
        ms = (time.perf_counter() - start) * 1e3
        if len(data) != BLOCK * BLOCK * 4:
            fail("GDAL read a short window")
        return ms
    cold_ms = repeat(cold_reps, cold)
    gdal.VSICurlClearCache()
    ds = gdal.Open(base)
    band = ds.GetRasterBand(1)
    band.ReadRaster(AT, AT, BLOCK, BLOCK)
    warm_ms = repeat(reps, lambda: timed(lambda: band.ReadRaster(AT, AT, BLOCK, BLOCK)))
    return cold_ms, warm_ms


def store_costs(ptr_path, base, reps):
    """What the store costs alone: a GET of the small object that names the base (on a kept
    connection, and after the caches are cleared), the whole base object fetched, and PUTs of
    a small object and of a 4 MiB one."""
    def ptr_warm_one():
        # GDAL keeps what it read: drop that (not its connection) so that each GET goes out.
        gdal.VSICurlPartialClearCache(ptr_path)
        return timed(lambda: read_object(ptr_path))
    ptr_warm_one()
    ptr_warm = repeat(reps, ptr_warm_one)

    def ptr_cold():
        gdal.VSICurlClearCache()
        return timed(lambda: read_object(ptr_path))
    ptr_cold_ms = repeat(reps, ptr_cold)

    def whole():
        gdal.VSICurlClearCache()
        return timed(lambda: read_object(base))
    def put(size):
        data = os.urandom(size)
        folder = base.rsplit("/", 1)[0].rsplit("/", 2)[0] + "/bench-scratch"

        def one():
            path = f"{folder}/{size}-{time.monotonic_ns()}"

            def write():
                f = gdal.VSIFOpenL(path, "wb")
                gdal.VSIFWriteL(data, 1, len(data), f)
                if gdal.VSIFCloseL(f) != 0:
                    fail(f"PUT of {path} failed")
            ms = timed(write)
            gdal.Unlink(path)
            return ms
        return repeat(reps, one)
    return ptr_warm, ptr_cold_ms, repeat(3, whole), put(600), put(4 << 20)


# --- the server's cases ----------------------------------------------------------------------

def load_block(client):
    cells = client.block_load("g", AT, AT, BLOCK, BLOCK)
    if cells.shape != (BLOCK, BLOCK):
        fail("short block")


def make_window(client, size):
    client.window_make(rows=size, cols=size, xll=0.0, yll=0.0, cell_size=1.0,
                       allow_existing=True)


def server_loads(args, root, name, ram_mb, reps, cold_reps):
    """Cold: a fresh server (empty version cache) answering its first BlockLoad of the grid;
    cached: the same in a fresh server whose version cache holds the grid already (for a local
    root, the same as cold); warm: the same block again from a server that answered it once."""
    def first_loads(label, cache_of):
        values = []
        deadline = time.monotonic() + CASE_LIMIT_S
        for i in range(cold_reps):
            if time.monotonic() > deadline:
                break
            server = Server(args.server, root, args.scratch, f"{name}-{label}{i}",
                            ram_mb, cache=cache_of(i))
            try:
                make_window(server.client, GRID)
                values.append(timed(lambda: load_block(server.client)))
            finally:
                server.stop()
        return values
    cold = first_loads("cold", lambda i: f"{name}-cold{i}")
    cached = first_loads("cached", lambda i: f"{name}-cold0")
    server = Server(args.server, root, args.scratch, f"{name}-warm", ram_mb)
    try:
        make_window(server.client, GRID)
        load_block(server.client)
        warm = repeat(reps, lambda: timed(lambda: load_block(server.client)))
        describe = repeat(reps, lambda: timed(lambda: server.client.describe("g")))
    finally:
        server.stop()
    return cold, warm, describe, cached


def server_writes(args, root, name, sizes, blocks, reps):
    """BlockWrite of each block size at (0, 0) into a grid of each size, made whole first."""
    out = {}
    server = Server(args.server, root, args.scratch, f"{name}-write", SOLID_MB, io_mode="2")
    rng = np.random.default_rng(1)
    try:
        for size in sizes:
            make_window(server.client, size)
            for block in blocks:
                grid = f"w{size}_{block}"
                server.client.write(grid, rng.random((size, size), dtype=np.float32))
                cells = rng.random((block, block), dtype=np.float32)
                out[(size, block)] = repeat(reps, lambda: timed(
                    lambda: server.client.block_write(grid, 0, 0, cells)))
    finally:
        server.stop()
    return out


# --- the table -------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="corvane-server binary")
    parser.add_argument("--scratch", default=os.environ.get("CEPH_NODE_SCRATCH"),
                        help="folder for roots, logs and caches (default: the node's scratch folder)")
    parser.add_argument("--reps", type=int, default=15, help="warm repetitions per case")
    parser.add_argument("--cold-reps", type=int, default=5, help="cold repetitions per case")
    parser.add_argument("--write-reps", type=int, default=20, help="block writes per case")
    args = parser.parse_args()
    if not args.scratch:
        fail("--scratch is not given and CEPH_NODE_SCRATCH is not set")
    bucket = os.environ.get("CEPH_NODE_BUCKET") or fail("CEPH_NODE_BUCKET is not set")
    gdal.UseExceptions()
    gdal.SetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR")
    os.environ["GDAL_DISABLE_READDIR_ON_OPEN"] = "EMPTY_DIR"

    prefix = f"bench-{os.getpid()}-{int(time.time())}"
    store_root = f"/vsis3/{bucket}/{prefix}"
    local_root = os.path.join(args.scratch, "local")
    os.makedirs(local_root)

    # The same 4096 x 4096 float32 grid on both roots, written whole through a server.
    cells = np.random.default_rng(0).random((GRID, GRID), dtype=np.float32)
    for root, name in ((store_root, "store-make"), (local_root, "local-make")):
        server = Server(args.server, root, args.scratch, name, SOLID_MB)
        try:
            make_window(server.client, GRID)
            server.client.write("g", cells)
        finally:
            server.stop()

    base, ptr_path = find_base(bucket, f"{prefix}/g")
    g_cold, g_warm = gdal_cases(base, args.reps, args.cold_reps)
    ptr_warm, ptr_cold, whole, put_small, put_4m = store_costs(ptr_path, base, args.reps)

    loads = {}
    for mode, ram_mb in (("solid", SOLID_MB), ("hollow", HOLLOW_MB)):
        for kind, root in (("store", store_root), ("local", local_root)):
            loads[(mode, kind)] = server_loads(args, root, f"{kind}-{mode}", ram_mb,
                                               args.reps, args.cold_reps)

    sizes, blocks = (1024, 2048, 4096), (256, 1024)
    writes = {kind: server_writes(args, root, kind, sizes, blocks, args.write_reps)
              for kind, root in (("store", store_root), ("local", local_root))}

    rows = []

    def row(case, values, base_name, base_values):
        m, p, n = stats(values)
        bm, bp, bn = stats(base_values)
        rows.append((case, f"{m:.2f}", f"{p:.2f}", str(n), base_name, f"{bm:.2f}", f"{bp:.2f}",
                     str(bn), f"{m / bm:.2f}x"))

    for mode in ("solid", "hollow"):
        for temp, index, gdal_values in (("cold", 0, g_cold), ("warm", 1, g_warm)):
            store = loads[(mode, "store")][index]
            row(f"BlockLoad 1024^2 {temp}, {mode}, store", store,
                f"GDAL /vsis3/ {temp}", gdal_values)
            row(f"BlockLoad 1024^2 {temp}, {mode}, store", store,
                f"local root {temp}", loads[(mode, "local")][index])
            row(f"BlockLoad 1024^2 {temp}, {mode}, local", loads[(mode, "local")][index],
                f"GDAL /vsis3/ {temp}", gdal_values)
    for mode in ("solid", "hollow"):
        row(f"BlockLoad 1024^2 warm, {mode}, store", loads[(mode, "store")][1],
            "GDAL /vsis3/ cold", g_cold)
    for mode in ("solid", "hollow"):
        row(f"BlockLoad 1024^2 first in process, version cached, {mode}, store",
            loads[(mode, "store")][3], "local root cold", loads[(mode, "local")][0])
    for mode in ("solid", "hollow"):
        row(f"GridDescribe (no cells), {mode}, store", loads[(mode, "store")][2],
            "local root", loads[(mode, "local")][2])
    for block in blocks:
        for size in sizes:
            row(f"BlockWrite {block}^2 into {size}^2, store", writes["store"][(size, block)],
                "local root", writes["local"][(size, block)])
        row(f"BlockWrite {block}^2 store, 4096^2 / 1024^2", writes["store"][(4096, block)],
            "store 1024^2", writes["store"][(1024, block)])
    row("store: GET of the object naming the base, kept connection", ptr_warm,
        "GDAL /vsis3/ warm window", g_warm)
    row("store: the same GET, caches cleared", ptr_cold,
        "GDAL /vsis3/ cold window", g_cold)
    row("store: GET of the whole 64 MiB base", whole, "GDAL /vsis3/ cold window", g_cold)
    row("store: PUT of 600 bytes (GDAL VSI)", put_small, "BlockWrite 256^2 store 4096^2",
        writes["store"][(4096, 256)])
    row("store: PUT of 4 MiB (GDAL VSI)", put_4m, "BlockWrite 1024^2 store 4096^2",
        writes["store"][(4096, 1024)])

    head = ("case", "median ms", "p90 ms", "n", "baseline", "median ms", "p90 ms", "n", "ratio")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(c.ljust(w) if i in (0, 4) else c.rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))))
    print(f"\nbase object: {base} (named by {ptr_path}); pause {PAUSE_S * 1e3:.0f} ms after "
          f"each exchange; each write case is a fresh grid; a store grid folds its packs into "
          f"a new base on the write after VTR_STORE_PACK_LIMIT packs (default 16).")
    for kind in ("store", "local"):
        for size in sizes:
            for block in blocks:
                v = writes[kind][(size, block)]
                print(f"{kind} BlockWrite {block}^2 into {size}^2, each ms: "
                      + " ".join(f"{x:.1f}" for x in v))


if __name__ == "__main__":
    main()
