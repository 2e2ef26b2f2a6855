#!/usr/bin/python3
"""The peers' table from peers.sh's results (files of one JSON object a line)."""
import json
import statistics
import sys
from collections import defaultdict

ORDER = ["floor", "harness", "rust", "aiperf", "guidellm", "inference-perf", "vllm"]
rows = [json.loads(l) for f in sys.argv[1:] for l in open(f) if l.strip()]
closed = [r for r in rows if "streams" in r]
opened = [r for r in rows if "rate" in r]
streams = sorted({r["streams"] for r in closed})
clients = [c for c in ORDER if any(r["client"] == c for r in rows)]
by = defaultdict(list)
for r in closed:
    by[(r["client"], r["streams"])].append(r)


def span(v, fmt="%.2f"):
    v = [x for x in v if x is not None]
    if not v:
        return "-"
    if len(v) == 1:
        return fmt % v[0]
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(v), min(v), max(v))


def ratio(c, s):
    floor = {r["round"]: r["cpu_us_per_piece"] for r in by[("floor", s)]}
    return span([r["cpu_us_per_piece"] / floor[r["round"]] for r in by[(c, s)]
                 if floor.get(r["round"]) and r["cpu_us_per_piece"]])


def closed_tables():
    print("CPU per streamed piece, µs, median (min–max) over rounds; ×floor within each round")
    print("| client | " + " | ".join("%d streams" % s for s in streams) + " | " +
          " | ".join("×floor at %d" % s for s in streams) + " |")
    print("|---" * (1 + 2 * len(streams)) + "|")
    for c in clients:
        if not any(by[(c, s)] for s in streams):
            continue
        print("| %s | %s | %s |" % (c, " | ".join(span([r["cpu_us_per_piece"] for r in by[(c, s)]]) for s in streams),
                                   " | ".join(ratio(c, s) for s in streams)))
    print()
    print("Accuracy against the engine's send instants (ms), memory (MB, peak Pss of the process tree)")
    print("| client | " + " | ".join("TTFT excess median / gap error p99 at %d" % s for s in streams) +
          " | memory at %d |" % streams[-1])
    print("|---" * (2 + len(streams)) + "|")
    for c in clients:
        if not any(by[(c, s)] for s in streams):
            continue
        cells = []
        for s in streams:
            v = by[(c, s)]
            cells.append("%s / %s" % (span([r.get("ttft_excess_median_ms") for r in v], "%.3f"),
                                      span([r.get("gap_error_p99_ms") for r in v], "%.2f")))
        print("| %s | %s | %s |" % (c, " | ".join(cells), span([r.get("peak_pss_mb") for r in by[(c, streams[-1])]], "%.1f")))
    bad = defaultdict(int)
    for r in closed:
        if r.get("failed"):
            bad[r["client"]] += int(r["failed"])
        if r.get("paired") is not None and r.get("requests") and r["paired"] < r["requests"]:
            bad[r["client"] + " unpaired"] += r["requests"] - r["paired"]
    if bad:
        print("\nFailed or unpaired requests: " + ", ".join("%s %d" % kv for kv in bad.items()))


if closed:
    closed_tables()
if opened:
    print()
    print("Open loop, constant schedule, 16-piece requests, 3 s a rate: send lag p99 (ms) from each client's own"
          " send instants (the first tenth left out), the rate it sent at; the engine's arrival lateness p99 beside it")
    rates = sorted({r["rate"] for r in opened})
    print("| client | " + " | ".join("%g/s" % x for x in rates) + " | highest rate with send lag p99 ≤ 1 ms |")
    print("|---" * (2 + len(rates)) + "|")
    for c in clients:
        v = [r for r in opened if r["client"] == c]
        if not v:
            continue
        cells, best, ok = [], None, True
        for x in rates:
            w = [r for r in v if r["rate"] == x]
            if not w:
                cells.append("not run: behind at a lower rate")
                ok = False
                continue
            lag = [r.get("send_lag_p99_ms") for r in w]
            got = [r.get("achieved_per_s") for r in w]
            read = [r.get("engine_read_per_s") for r in w if r.get("engine_read_per_s")]
            cells.append("%s at %s/s (engine: %s late%s)" % (
                span(lag, "%.2f"), span(got, "%.0f"), span([r.get("engine_late_p99_ms") for r in w], "%.2f"),
                ", read %s/s" % span(read, "%.0f") if read and statistics.median(read) < 0.95 * x else ""))
            lag = [y for y in lag if y is not None]
            got = [y for y in got if y is not None]
            if ok and lag and statistics.median(lag) <= 1.0 and got and statistics.median(got) >= 0.95 * x:
                best = x
            else:
                ok = False
        print("| %s | %s | %s |" % (c, " | ".join(cells), "%g/s" % best if best else "below %g/s" % rates[0]))
