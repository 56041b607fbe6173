#!/usr/bin/env bash
# The Makefile's `make demo` and `make test` in a checkout whose path holds a
# space, a quote, a non-ASCII letter, a $NAME and a `;` between commands. A
# stub .venv/bin/python stands in for the venv (it logs each call and, where
# ccache and cc are installed, compiles a one-line file through ccache under
# the environment the build's compiles get), so no package is installed and
# the library does not compile: it takes seconds and needs neither root nor the
# network. `make demo` runs once more with a cache directory that cannot be
# made (as in a read-only home). Fails when a command does not reach the
# venv's Python, when the path runs as a command, or when the compile through
# ccache fails.
#
# usage: tests/fresh-machine/odd_path.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
MARK="$WORK/path-ran-as-command"
DIR="$WORK/a b/it's ü \$x;touch ${MARK// /\\ };"
mkdir -p "$DIR/.venv/bin"
cp "$SRC"/Makefile "$SRC"/requirements-*.txt "$DIR/"
LOG="$WORK/python-calls"
cat > "$DIR/.venv/bin/python" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >> '$LOG'
if command -v ccache >/dev/null && command -v cc >/dev/null; then
  ccache cc -c '$WORK/one.c' -o '$WORK/one.o' 2>> '$WORK/ccache-errors' || echo "ccache cc failed" >> '$WORK/ccache-errors'
fi
exit 0
EOF
chmod +x "$DIR/.venv/bin/python"
echo 'int one(void) { return 1; }' > "$WORK/one.c"
: > "$WORK/a-file"
cd "$DIR"
# The Debian packages count as present: the run installs none.
make -s --no-print-directory --eval 'qn-apt-list: ; @echo "$(strip $(APT_PACKAGES))"' qn-apt-list > .apt-stamp
fail() { echo "odd_path: $*" >&2; exit 1; }
for run in "demo $WORK/ccache" "test $WORK/ccache" "demo $WORK/a-file/ccache"; do
  target=${run%% *} cache=${run#* }
  : > "$LOG"
  make -s "$target" JOBS=1 CCACHE_DIR="$cache" > "$WORK/make.out" 2>&1 || {
    cat "$WORK/make.out" >&2; fail "make $target failed in '$DIR'"; }
  [ ! -e "$MARK" ] || fail "make $target ran part of the path '$DIR' as a command"
  [ ! -s "$WORK/ccache-errors" ] || { cat "$WORK/ccache-errors" >&2; fail "make $target: the compile through ccache fails (cache $cache)"; }
  case $target in
    demo) expect=("-m pip install --no-build-isolation" "examples/quickstart.py" "examples/train_mlp.py") ;;
    test) expect=("-m pip install --no-build-isolation" "cmake.ctest() --test-dir build" "-m pytest -q tests/python") ;;
  esac
  for e in "${expect[@]}"; do
    grep -qF -- "$e" "$LOG" || { cat "$LOG" >&2; fail "make $target did not run the venv's Python with '$e'"; }
  done
done
echo "odd_path: make demo and make test reach the venv in '$DIR'"
