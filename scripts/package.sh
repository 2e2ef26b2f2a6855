#!/usr/bin/env bash
# Builds the harness, the simulated engine and the report program for
# installation under /usr and packs them with the bundled corpus, the manual
# page and the README into a Debian package:
#
#   scripts/package.sh [--check] [build-dir]      (default build-package)
#   -> <build-dir>/package/gpu-corvel-bench_<version>_<arch>.deb
#
# Install it on a host with `apt install ./gpu-corvel-bench_*.deb`; the harness
# then finds the corpus in /usr/share/gpu-corvel-bench without --corpus-dir.
#
# --check then installs the package with apt as a host would, but inside a
# private mount namespace whose /usr, /var and /etc are throw-away layers over
# the real ones (root only; the host keeps none of it), and from an empty
# directory runs the demo's job with the installed programs: the simulated
# engine, the harness without --corpus-dir, and the report program on its
# events. It fails unless the run ends with an "ok" result and a report page.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
b="${1:-build-package}"
# The same optimisation as the tested build (CPack strips the debug info); no tests.
scripts/setup.sh --demo "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVEL_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build "$b" -j "${CORVEL_JOBS:-2}" --target corvel_manpage
(cd "$b" && cpack -G DEB >/dev/null)
deb=$(ls "$b"/package/gpu-corvel-bench_*.deb)
echo "$deb"
((check)) || exit 0

deb=$(realpath "$deb")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's|"baseUrl": *"[^"]*"|"baseUrl": "BASE_URL"|' examples/demo-job.json >"$work/job-template.json"
sed 's/#.*//' examples/demo-engine.args | tr '\n' ' ' >"$work/engine-args"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
work=$1 deb=$2
# Throw-away layers: whatever apt writes lands in this namespace's memory.
mount -t tmpfs tmpfs "$work/layers"
for d in usr var etc; do
  mkdir -p "$work/layers/$d.up" "$work/layers/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/layers/$d.up,workdir=$work/layers/$d.work" "/$d"
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; exit 1; }
for f in /usr/bin/gpu-corvel-bench /usr/bin/gpu-corvel-sim /usr/bin/gpu-corvel-report \
         /usr/share/gpu-corvel-bench/prompt-corpus/bench-v2/balanced.jsonl \
         /usr/share/man/man1/gpu-corvel-bench.1 /usr/share/doc/gpu-corvel-bench/README.md; do
  [ -e "$f" ] || { echo "[package] not installed: $f" >&2; exit 1; }
done
# An empty directory: nothing of the checkout can stand in for the installed corpus.
mkdir "$work/run" && cd "$work/run"
mkfifo engine-in
gpu-corvel-sim --port 0 --exit-on-stdin-eof $(cat "$work/engine-args") <engine-in >engine-out 2>engine-err &
exec 3>engine-in
for _ in $(seq 50); do [ -s engine-out ] && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' engine-out | head -n1)
[ -n "$url" ] || { echo "[package] simulated engine did not start:" >&2; cat engine-err >&2; exit 1; }
sed "s|BASE_URL|$url|" "$work/job-template.json" >job.json
gpu-corvel-bench --job job.json --requests requests.jsonl >events.jsonl 2>harness-err ||
  { tail -n 5 harness-err >&2; exit 1; }
exec 3>&-
gpu-corvel-report events.jsonl --requests requests.jsonl --html report.html >report.txt
grep -q '"event":"result".*"status":"ok"' events.jsonl || { echo "[package] no ok result" >&2; exit 1; }
[ -s report.html ] || { echo "[package] no report page" >&2; exit 1; }
echo "[package] installed and ran the demo job: $(grep -c '"event":"point"' events.jsonl) points, result ok, report page written" >&2
INSIDE
mkdir "$work/layers"
unshare -m --propagation private bash "$work/inside.sh" "$work" "$deb"
