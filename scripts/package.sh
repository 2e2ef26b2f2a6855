#!/usr/bin/env bash
# Builds the harness and the simulated engine for installation under /usr and
# packs them with the bundled corpus, the manual page and the README into a
# Debian package:
#
#   scripts/package.sh [build-dir]      (default build-package)
#   -> <build-dir>/package/gpu-corvel-bench_<version>_<arch>.deb
#
# Install it on a host with `apt install ./gpu-corvel-bench_*.deb`; the harness
# then finds the corpus in /usr/share/gpu-corvel-bench without --corpus-dir.
set -euo pipefail
cd "$(dirname "$0")/.."
b="${1:-build-package}"
# The same optimisation as the tested build (CPack strips the debug info); no tests.
scripts/setup.sh --demo "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVEL_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build "$b" -j "${CORVEL_JOBS:-2}" --target corvel_manpage
(cd "$b" && cpack -G DEB >/dev/null)
ls "$b"/package/gpu-corvel-bench_*.deb
