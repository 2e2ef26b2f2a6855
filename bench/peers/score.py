#!/usr/bin/python3
"""Measures one load generator against the simulated engine's ground-truth log.

  score.py run OUT -- COMMAND...     runs COMMAND, sampling its process tree's CPU
                                     and proportional memory (processes named
                                     gpu-corvel-sim are left out) into OUT/samples
  score.py score KIND OUT TRUTH      one JSON line: CPU per streamed piece over the
                                     engine's streaming window, peak memory, and,
                                     where KIND's export has them, the TTFT excess
                                     and gap error against the engine's instants
  score.py lag TRUTH RATE [FIRST COUNT]  one JSON line: engine-side arrival lateness
                                     of a constant-rate schedule (p50, p99, ms)
  score.py sendlag KIND OUT RATE     one JSON line: the client's own send instants
                                     against its constant-rate schedule (p50, p99, ms)

KIND is the export to read: aiperf (profile_export_raw.jsonl), inference-perf
(per_request_lifecycle_metrics.json), guidellm (benchmarks JSON), vllm (the
bench's detailed result), or none.
Every client stamps with CLOCK_MONOTONIC (Python's perf_counter and monotonic,
the engine's log) except guidellm, whose wall-clock stamps are moved by the
offset between the two clocks read when the run started.
"""
import glob
import json
import os
import subprocess
import sys
import time

TICK = 0.02
MEM_EVERY = 1  # every tick: a short client ends within a few


def tree(root):
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                s = f.read()
        except OSError:
            continue
        rest = s[s.rindex(")") + 2:].split()
        comm = s[s.index("(") + 1:s.rindex(")")]
        kids.setdefault(int(rest[1]), []).append((int(d), comm, rest))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        for pid, comm, rest in kids.get(p, []):
            todo.append(pid)
            if comm != "gpu-corvel-sim":
                out.append((pid, rest))
    return out


def sample(root, with_mem):
    hz = os.sysconf("SC_CLK_TCK")
    procs = tree(root)
    try:
        with open("/proc/%d/stat" % root) as f:
            s = f.read()
        procs.append((root, s[s.rindex(")") + 2:].split()))
    except OSError:
        pass
    # utime stime cutime cstime are fields 14-17 of stat; rest starts at field 3
    cpu = sum(sum(int(r[i]) for i in (11, 12, 13, 14)) for _, r in procs) / hz
    mem = None
    if with_mem:
        mem = 0
        for pid, _ in procs:
            try:
                with open("/proc/%d/smaps_rollup" % pid) as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            mem += int(line.split()[1])
                            break
            except OSError:
                pass
    return cpu, mem


def run(out, cmd):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "clock"), "w") as f:
        json.dump({"wall_minus_mono": time.time() - time.monotonic()}, f)
    log = open(os.path.join(out, "samples"), "w")
    stdout = open(os.path.join(out, "stdout"), "w")
    stderr = open(os.path.join(out, "stderr"), "w")
    p = subprocess.Popen(cmd, stdout=stdout, stderr=stderr)
    n = 0
    last_cpu = 0.0
    while p.poll() is None:
        cpu, mem = sample(p.pid, n % MEM_EVERY == 0)
        # the tree shrinks when a process ends before its parent reaps it
        last_cpu = max(last_cpu, cpu)
        log.write("%.6f %.4f %s\n" % (time.monotonic(), last_cpu, "-" if mem is None else mem))
        n += 1
        time.sleep(TICK)
    log.close()
    return p.returncode


def load_truth(path):
    truth = {}
    for line in open(path):
        g = json.loads(line)
        truth[g["req"]] = g
    return truth


def cmpl_id(text):
    try:
        return int(json.loads(text)["id"].rsplit("-", 1)[1])
    except (ValueError, KeyError, IndexError, TypeError):
        return None


def piece_event(text):
    try:
        e = json.loads(text)
    except ValueError:
        return False
    ch = e.get("choices") or []
    return bool(ch) and bool(ch[0].get("text") or (ch[0].get("delta") or {}).get("content"))


def aiperf_stamps(out):
    """(req, [piece instants, ns]) from AIPerf's raw records."""
    for path in glob.glob(os.path.join(out, "**", "profile_export_raw.jsonl"), recursive=True):
        for line in open(path):
            r = json.loads(line)
            req, stamps = None, []
            for resp in r.get("responses") or []:
                for pk in resp.get("packets") or []:
                    if pk.get("name") != "data":
                        continue
                    if req is None:
                        req = cmpl_id(pk.get("value", ""))
                    if piece_event(pk.get("value", "")):
                        stamps.append(resp["perf_ns"])
                        break
            if req is not None:
                yield req, stamps


def inference_perf_stamps(out):
    for path in glob.glob(os.path.join(out, "**", "per_request_lifecycle_metrics.json"), recursive=True):
        for r in json.load(open(path)):
            rm = ((r.get("info") or {}).get("response_metrics")) or {}
            chunks, times = rm.get("response_chunks") or [], rm.get("chunk_times") or []
            if chunks:
                req = cmpl_id(chunks[0])
                if req is not None:
                    yield req, [t * 1e9 for t in times]


def guidellm_stamps(out, offset):
    """(req, [first piece instant]): guidellm keeps the first and last token only."""
    for path in glob.glob(os.path.join(out, "**", "gl-out.json"), recursive=True):
        for b in json.load(open(path)).get("benchmarks", []):
            for r in b["requests"]["successful"]:
                rid = r.get("response_id") or ""
                t = ((r.get("info") or {}).get("timings") or {}).get("first_token_iteration")
                if rid.startswith("cmpl-") and t is not None:
                    yield int(rid[5:]), [(t - offset) * 1e9]


def vllm_stamps(out, truth):
    """vLLM's bench keeps no response id: requests are paired with the engine's
    records in the order they were sent and arrived."""
    for path in glob.glob(os.path.join(out, "**", "vllm.json"), recursive=True):
        d = json.load(open(path))
        reqs = []
        for st, ttft, itl in zip(d.get("start_times", []), d.get("ttfts", []), d.get("itls", [])):
            if ttft:
                t = [st + ttft]
                for g in itl:
                    t.append(t[-1] + g)
                reqs.append((st, [x * 1e9 for x in t]))
        reqs.sort()
        order = sorted(truth, key=lambda k: truth[k]["arrival_ns"])
        for (_, stamps), req in zip(reqs, order):
            yield req, stamps


def pct(v, q):
    if not v:
        return None
    v = sorted(v)
    return v[min(len(v) - 1, int(round(q / 100 * (len(v) - 1))))]


def score(kind, out, truth_path):
    truth = load_truth(truth_path)
    pieces = sum(len(g["piece_ns"]) for g in truth.values())
    t0 = min(g["arrival_ns"] for g in truth.values()) / 1e9
    t1 = max(g["piece_ns"][-1] for g in truth.values() if g["piece_ns"]) / 1e9
    rows = []
    for line in open(os.path.join(out, "samples")):
        t, c, m = line.split()
        rows.append((float(t), float(c), None if m == "-" else int(m)))

    def cpu_at(t):
        prev = rows[0]
        for r in rows:
            if r[0] >= t:
                if r[0] == prev[0]:
                    return r[1]
                return prev[1] + (r[1] - prev[1]) * (t - prev[0]) / (r[0] - prev[0])
            prev = r
        return rows[-1][1]

    mem = [m for _, _, m in rows if m is not None]
    res = {"pieces": pieces, "requests": len(truth), "window_s": round(t1 - t0, 3),
           "cpu_us_per_piece": round((cpu_at(t1) - cpu_at(t0)) / max(pieces, 1) * 1e6, 3),
           "peak_pss_mb": round(max(mem) / 1024, 1) if mem else None}
    offset = json.load(open(os.path.join(out, "clock")))["wall_minus_mono"]
    stamps = {"aiperf": lambda: aiperf_stamps(out),
              "inference-perf": lambda: inference_perf_stamps(out),
              "guidellm": lambda: guidellm_stamps(out, offset),
              "vllm": lambda: vllm_stamps(out, truth)}.get(kind)
    if stamps:
        ttft, gaps, paired = [], [], 0
        for req, s in stamps():
            g = truth.get(req)
            if not g or not s or not g["piece_ns"]:
                continue
            paired += 1
            ttft.append((s[0] - g["piece_ns"][0]) / 1e6)
            p = g["piece_ns"]
            for j in range(min(len(s), len(p)) - 1):
                gaps.append(abs((s[j + 1] - s[j]) - (p[j + 1] - p[j])) / 1e6)
        res.update(paired=paired, ttft_excess_median_ms=pct(ttft, 50), gap_error_p99_ms=pct(gaps, 99),
                   gap_n=len(gaps))
    print(json.dumps(res))


def lag(truth_path, rate, first=0, count=None):
    """Arrivals against the schedule t0 + i/rate, t0 the earliest the arrivals
    allow (so the engine's constant accept delay drops out); `first` and `count`
    pick one window of a longer log in arrival order. The warm figure leaves out
    each window's first tenth (connections and workers still starting)."""
    arr = sorted(g["arrival_ns"] for g in load_truth(truth_path).values())
    arr = arr[first:None if count is None else first + count]
    step = 1e9 / rate
    t0 = min(a - i * step for i, a in enumerate(arr))
    late = [(a - t0 - i * step) / 1e6 for i, a in enumerate(arr)]
    warm = late[len(late) // 10:]
    span = (arr[-1] - arr[0]) / 1e9
    print(json.dumps({"arrivals": len(arr), "achieved_per_s": round((len(arr) - 1) / span, 1) if span else None,
                      "late_p50_ms": round(pct(late, 50), 3), "late_p99_ms": round(pct(late, 99), 3),
                      "warm_late_p99_ms": round(pct(warm, 99), 3)}))


def late_against_schedule(sent_ns, rate):
    """Send instants against t0 + i/rate, t0 the earliest the instants allow."""
    sent = sorted(sent_ns)
    step = 1e9 / rate
    t0 = min(a - i * step for i, a in enumerate(sent))
    return [(a - t0 - i * step) / 1e6 for i, a in enumerate(sent)]


def sendlag(kind, out, rate):
    """Each peer's own record of when it sent each request. guidellm keeps the
    instant it meant to send beside the one it did; the others keep only the
    latter, set against the constant schedule that fits them best."""
    late, sent = [], []
    if kind == "guidellm":
        for path in glob.glob(os.path.join(out, "**", "gl-out.json"), recursive=True):
            for b in json.load(open(path)).get("benchmarks", []):
                for group in ("successful", "errored", "incomplete"):
                    for r in b["requests"].get(group) or []:
                        t = ((r.get("info") or {}).get("timings")) or {}
                        if t.get("request_start") and t.get("targeted_start"):
                            late.append((t["request_start"] - t["targeted_start"]) * 1e3)
                            sent.append(t["request_start"] * 1e9)
    elif kind == "aiperf":
        for path in glob.glob(os.path.join(out, "**", "profile_export_raw.jsonl"), recursive=True):
            for line in open(path):
                m = json.loads(line).get("metadata") or {}
                if m.get("request_start_ns"):
                    sent.append(m["request_start_ns"])
    elif kind == "inference-perf":
        for path in glob.glob(os.path.join(out, "**", "per_request_lifecycle_metrics.json"), recursive=True):
            sent += [r["start_time"] * 1e9 for r in json.load(open(path)) if r.get("start_time")]
    elif kind == "vllm":
        for path in glob.glob(os.path.join(out, "**", "vllm.json"), recursive=True):
            sent += [t * 1e9 for t in json.load(open(path)).get("start_times", [])]
    if sent and not late:
        late = late_against_schedule(sent, rate)
    else:
        order = sorted(range(len(sent)), key=lambda i: sent[i])
        late = [late[i] for i in order]
    warm = late[len(late) // 10:]
    sent.sort()
    span = (sent[-1] - sent[0]) / 1e9 if len(sent) > 1 else 0
    print(json.dumps({"sent": len(sent), "sent_per_s": round((len(sent) - 1) / span, 1) if span else None,
                      "send_lag_p50_ms": round(pct(warm, 50), 3) if warm else None,
                      "send_lag_p99_ms": round(pct(warm, 99), 3) if warm else None}))


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) >= 4 and a[0] == "run" and a[2] == "--":
        sys.exit(run(a[1], a[3:]))
    elif len(a) == 4 and a[0] == "score":
        score(a[1], a[2], a[3])
    elif len(a) == 4 and a[0] == "sendlag":
        sendlag(a[1], a[2], float(a[3]))
    elif len(a) in (3, 5) and a[0] == "lag":
        lag(a[1], float(a[2]), *(int(x) for x in a[3:]))
    else:
        sys.exit(__doc__)
