#!/usr/bin/env bash
# The README's two commands on a fresh machine: in a minimal Debian 12 root
# (see root.sh) a clone of this checkout's HEAD runs `make demo` then
# `make test` as root, then, in a second fresh root, as a user with sudo
# rights. Any failing step fails the run. Prints each stage's elapsed time.
# First, on the host, odd_path.sh runs both commands against a stub venv in a
# checkout path with a space, a quote and a $NAME.
#
# usage: tests/fresh-machine/run.sh [root|user|both]     (as root; default both)
#   QN_FRESH_JOBS   the commands' JOBS (default: nproc)
#   QN_FRESH_CCACHE 1 (default) mounts the host's compiler cache
#                   ($CCACHE_DIR or ~/.cache/ccache) into the root: root's run
#                   reads and fills it, the user's run reads it only. It is a
#                   cache, not a package; 0 compiles everything afresh.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$HERE/root.sh"

WHO=${1:-both}
bash "$HERE/odd_path.sh"
JOBS=${QN_FRESH_JOBS:-$(nproc)}
CCACHE_HOST=${CCACHE_DIR:-$HOME/.cache/ccache}
COMMIT=$(git -C "$SRC" rev-parse HEAD)

run_as() {
  local user=$1 start
  start=$(date +%s)
  make_root
  # The repository to clone from, owned by the one who clones it.
  git clone -q --bare "$SRC" "$ROOT/srv/quenlith.git"
  [ "$user" = root ] || chroot "$ROOT" chown -R "$user:" /srv/quenlith.git
  EXTRA_ENV=()
  if [ "${QN_FRESH_CCACHE:-1}" = 1 ] && [ -d "$CCACHE_HOST" ]; then
    mkdir -p "$ROOT/var/cache/quenlith-ccache"
    mount --bind "$CCACHE_HOST" "$ROOT/var/cache/quenlith-ccache"; MOUNTS+=("$ROOT/var/cache/quenlith-ccache")
    EXTRA_ENV=(CCACHE_DIR=/var/cache/quenlith-ccache)
    if [ "$user" != root ]; then
      mount -o remount,bind,ro "$ROOT/var/cache/quenlith-ccache"
      EXTRA_ENV+=(CCACHE_READONLY=1 CCACHE_TEMPDIR=/tmp)
    fi
  fi
  say "$user: clone $COMMIT"
  in_root "$user" "git clone -q /srv/quenlith.git quenlith && git -C quenlith checkout -q --detach $COMMIT"
  local step t
  for step in demo test; do
    t=$(date +%s)
    say "$user: make $step"
    in_root "$user" "cd quenlith && make $step JOBS=$JOBS"
    say "$user: make $step passed in $(( $(date +%s) - t )) s"
  done
  cleanup_root
  trap - EXIT
  say "$user: passed in $(( $(date +%s) - start )) s"
}

case $WHO in
  root) run_as root ;;
  user) run_as qnuser ;;
  both) run_as root; run_as qnuser ;;
  *) echo "usage: $0 [root|user|both]" >&2; exit 2 ;;
esac
say "fresh-machine test passed ($WHO)"
