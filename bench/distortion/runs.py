#!/usr/bin/env python3
"""Runs of the harness against the simulated engine, directly or through Debian's nginx as an
HTTPS reverse proxy, printing per point what the distortion checks judge: the share of gaps under
0.05 ms (from the per-request log, as the report program computes it), the harness's own
`[bench]` lines, and TTFT p50 / ITL p50 / TPOT p99. The figures in BENCHMARKS.md ("Distorted
measurements") come from it.

usage: bench/distortion/runs.py [--build DIR] [--sim "SIM OPTIONS"] [--nginx none|on|off]
                                [--objective throughput] [--max-parallel 1] [--profile balanced]
"""
import argparse, json, os, socket, subprocess, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--sim", default="--step-base-ms 5 --step-per-seq-ms 0 --jitter 0")
ap.add_argument("--nginx", choices=["none", "on", "off"], default="none")
ap.add_argument("--objective", default="throughput")
ap.add_argument("--max-parallel", type=int, default=1)
ap.add_argument("--profile", default="balanced")
a = ap.parse_args()
B = a.build
d = tempfile.mkdtemp(prefix="corvel-distortion-")
with open(f"{d}/{a.profile}.jsonl", "w") as f:
    for i in range(200):
        f.write(json.dumps({"prompt": f"Tell a short story about bridge number {i}."}) + "\n")
sim = subprocess.Popen([f"{B}/sim/gpu-corvel-sim", "--port", "0", "--exit-on-stdin-eof",
                        "--ground-truth", f"{d}/truth.jsonl"] + a.sim.split(),
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
url = json.loads(sim.stdout.readline())["url"]
env = dict(os.environ)
proxy = None
if a.nginx != "none":
    subprocess.run(f"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                   f"-addext subjectAltName=DNS:localhost -keyout {d}/key.pem -out {d}/cert.pem",
                   shell=True, capture_output=True, check=True)
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    with open(f"{d}/nginx.conf", "w") as f:
        f.write(f"""daemon off; master_process off; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fcgi; scgi_temp_path {d}/scgi; uwsgi_temp_path {d}/uwsgi;
  server {{ listen 127.0.0.1:{port} ssl; server_name localhost;
    ssl_certificate {d}/cert.pem; ssl_certificate_key {d}/key.pem;
    location / {{ proxy_pass {url}; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_buffering {a.nginx}; }} }} }}
""")
    proxy = subprocess.Popen(["/usr/sbin/nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"])
    time.sleep(0.5)
    url = f"https://localhost:{port}"
    env.update(SSL_CERT_FILE=f"{d}/cert.pem", SSL_CERT_DIR="/nonexistent")
with open(f"{d}/job.json", "w") as f:
    json.dump({"baseUrl": url, "model": "sim-model", "profile": a.profile, "objective": a.objective,
               "maxParallel": a.max_parallel}, f)
t0 = time.time()
r = subprocess.run([f"{B}/gpu-corvel-bench", "--job", f"{d}/job.json", "--corpus-dir", d,
                    "--requests", f"{d}/requests.jsonl"], capture_output=True, text=True, env=env)
wall = time.time() - t0
if proxy:
    proxy.terminate(); proxy.wait()
sim.stdin.close(); sim.wait()

print(f"# sim: {a.sim}; nginx: {a.nginx}; {a.objective} maxParallel={a.max_parallel}; "
      f"exit {r.returncode}, {wall:.1f} s")
for line in r.stderr.splitlines():
    if not line.startswith("[bench] NVML"):
        print(line)
points = {}
for line in open(f"{d}/requests.jsonl"):
    q = json.loads(line)
    if q["point"] is None:
        continue
    p = points.setdefault(q["point"], [q["phase"], q["concurrency"], 0, 0])
    p[2] += len(q["itl_ms"])
    p[3] += sum(1 for g in q["itl_ms"] if g < 0.05)
for k, (phase, c, gaps, short) in sorted(points.items()):
    print(f"  point {k} ({phase}, concurrency {c}): short gaps {short}/{gaps} = {short / max(gaps, 1):.4f}")
for line in r.stdout.splitlines():
    e = json.loads(line)
    if e.get("event") != "result":
        continue
    for p in e["metrics"].get("ladder", []):
        m = p["result"]
        print(f"  ladder c={p['concurrency']} n={p['num_prompts']}: TTFT p50 {m['median_ttft_ms']:.1f} ms,"
              f" ITL p50 {m['median_itl_ms']:.3f} ms, TPOT p99 {m['p99_tpot_ms']:.2f} ms; status {e['status']}")
# What the engine itself did: gaps between pieces it handed to the socket in one write.
gaps = short = 0
for line in open(f"{d}/truth.jsonl"):
    p = json.loads(line).get("piece_ns") or []
    for x, y in zip(p, p[1:]):
        gaps += 1
        short += (y - x) < 50_000
print(f"  engine side, whole run: short gaps {short}/{gaps} = {short / max(gaps, 1):.4f}")
