#!/usr/bin/env bash
# The wheel of dist/ on a machine without any build tool: in a fresh minimal
# Debian 12 root (see root.sh; no -dev package, no compiler, not even
# python3-venv: the venv gets its pip from pip's own wheel) it is installed into
# a new venv, then wheel_checks.py runs: both module names, the examples, the
# CPU product labels against numpy, and the GPU paths. A second venv adds the
# gpu extra (wgpu) and runs the same checks; the GPU product is compared when an
# adapter exists (Mesa's driver, where the root has it), else the GPU must
# report itself unavailable.
#
# usage: tests/fresh-machine/test_wheel.sh [WHEEL]   (as root; default dist/quenlith-*.whl)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$HERE/root.sh"

WHEEL=${1:-$(ls "$SRC"/dist/quenlith-*.whl 2>/dev/null | head -1)}
[ -f "$WHEEL" ] || { echo "no wheel: run make wheel first" >&2; exit 2; }
start=$(date +%s)
make_root
mkdir -p "$ROOT/srv/wheel"
cp "$WHEEL" "$ROOT/srv/wheel/"
cp -r "$SRC/examples" "$HERE/wheel_checks.py" "$ROOT/srv/"
# pip for a venv made without ensurepip (python3-venv is not installed).
python3 -m pip download -q --no-deps -d "$ROOT/srv/pip" pip
pipwhl=/srv/pip/$(basename "$(ls "$ROOT"/srv/pip/pip-*.whl | head -1)")
say "the root has no compiler and no -dev package:"
in_root root "! command -v gcc && ! command -v cc && ! dpkg -l | grep -- '-dev ' && echo none"
whl=/srv/wheel/$(basename "$WHEEL")
for extra in "" "[gpu]"; do
  say "venv with quenlith$extra"
  in_root qnuser "rm -rf venv && python3 -m venv --without-pip venv &&
    venv/bin/python $pipwhl/pip install -q $pipwhl &&
    venv/bin/pip install -q '$whl$extra' numpy matplotlib &&
    venv/bin/python /srv/wheel_checks.py /srv/examples ${extra:+--gpu}"
done
say "wheel test passed in $(( $(date +%s) - start )) s"
