"""Throughput of the archive codec on one large whole-grid packet, beside the cost of copying
the same cells once with numpy (the floor any codec pays). Bounded: a fixed number of rounds.

    PYTHONPATH=client/python /usr/bin/python3 client/python/bench_codec.py [cells] [rounds]
"""

from __future__ import annotations

import sys
import time

import numpy as np

from corvane import codec
from corvane import packets as pk


def best_of(rounds: int, work) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    cells = int(sys.argv[1]) if len(sys.argv) > 1 else 16 << 20
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data = np.random.default_rng(0).random(cells, dtype=np.float32)
    packet = pk.make_request(pk.CVtrPk_GridOp, pk.ActionID.GridWrite, m_GridName="bench",
                             m_GrdDataFLT=data)
    archive = codec.encode(packet)
    mib = data.nbytes / (1 << 20)
    figures = {
        "baseline copy (tobytes)": best_of(rounds, data.tobytes),
        "baseline copy (frombuffer+copy)": best_of(
            rounds, lambda: np.frombuffer(archive, np.float32, cells, len(archive) - 4 * cells).copy()),
        "encode (one byte string)": best_of(rounds, lambda: codec.encode(packet)),
        "encode_parts (what the client sends)": best_of(rounds, lambda: codec.encode_parts(packet)),
        "decode": best_of(rounds, lambda: codec.decode(archive)),
    }
    print(f"{cells} float cells ({mib:.0f} MiB), best of {rounds}")
    for name, seconds in figures.items():
        rate = f"{mib / seconds:8.0f} MiB/s" if seconds > 1e-4 else "   (no cell copy)"
        print(f"  {name:38s} {seconds * 1e3:8.1f} ms  {rate}")


if __name__ == "__main__":
    main()
