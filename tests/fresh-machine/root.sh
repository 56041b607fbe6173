# Shared by run.sh and test_wheel.sh (sourced): a minimal Debian 12 root made
# with debootstrap, holding only git, make, python3, ca-certificates and sudo,
# set up so that apt and pip inside it reach the host's package registries.
#
# The debootstrap result is cached as a tarball in $QN_FRESH_CACHE (default
# ~/.cache/quenlith-fresh-root); each run unpacks a new copy of it under
# $QN_FRESH_WORK (default /var/tmp) and removes it at the end. What is copied in
# from the host: its apt sources with their keyrings and Acquire settings, its
# pip configuration files (the ones `pip config list -v` names) and the files
# they refer to, its PIP_* environment, the extra CA certificates of
# /usr/local/share/ca-certificates, resolv.conf and a hosts entry for the
# machine's name. Local package folders that pip's configuration names (such as
# find-links directories and file:// indexes) are bind-mounted read-only at
# their own paths. Nothing else is installed.
#
# Needs root (chroot, mount) and debootstrap (Debian's package; installed with
# apt-get when missing).
set -euo pipefail

QN_FRESH_CACHE=${QN_FRESH_CACHE:-$HOME/.cache/quenlith-fresh-root}
QN_FRESH_WORK=${QN_FRESH_WORK:-/var/tmp}
QN_FRESH_MIRROR=${QN_FRESH_MIRROR:-http://deb.debian.org/debian}
QN_FRESH_PACKAGES=git,make,python3,ca-certificates,sudo
ROOT_TARBALL=$QN_FRESH_CACHE/bookworm-minbase.tar

MOUNTS=()   # mount points inside the root, in mount order
ROOT=""

say() { printf '== [%s] %s\n' "$(date -u +%H:%M:%S)" "$*"; }

need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "this test needs root (chroot and bind mounts): run it as root or with sudo" >&2
    exit 2
  fi
}

ensure_tarball() {
  [ -s "$ROOT_TARBALL" ] && return
  command -v debootstrap >/dev/null || { say "installing debootstrap"; apt-get update -q && apt-get install -y -q debootstrap; }
  mkdir -p "$QN_FRESH_CACHE"
  local dir
  dir=$(mktemp -d "$QN_FRESH_CACHE/debootstrap.XXXXXX")
  say "debootstrap bookworm (minbase + $QN_FRESH_PACKAGES) into $dir"
  debootstrap --variant=minbase --include="$QN_FRESH_PACKAGES" bookworm "$dir" "$QN_FRESH_MIRROR"
  tar -C "$dir" -cf "$ROOT_TARBALL.part" .
  mv "$ROOT_TARBALL.part" "$ROOT_TARBALL"
  rm -rf --one-file-system "$dir"
}

# bind_ro HOST_PATH: the host folder at the same path inside the root, read-only.
bind_ro() {
  local src=$1 dst=$ROOT$1
  [ -e "$src" ] || return 0
  mountpoint -q "$dst" 2>/dev/null && return 0
  mkdir -p "$dst"
  mount --bind "$src" "$dst"
  MOUNTS+=("$dst")
  mount -o remount,bind,ro "$dst"
}

# Every mount under the root, deepest first, then the root removed, but only
# once nothing is mounted under it any more.
cleanup_root() {
  [ -n "$ROOT" ] || return 0
  local i
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${MOUNTS[i]}" 2>/dev/null || umount -l "${MOUNTS[i]}" 2>/dev/null || true
  done
  if findmnt -rno TARGET | grep -q "^$ROOT\(/\|$\)"; then
    echo "still mounted under $ROOT; left in place:" >&2
    findmnt -rno TARGET | grep "^$ROOT\(/\|$\)" >&2
    return 1
  fi
  rm -rf --one-file-system "$ROOT"
  ROOT=""
}

# Local package folders named by pip's configuration: find-links paths and
# file:// indexes (an index's files lie beside its simple/ folder).
pip_local_folders() {
  python3 -m pip config list 2>/dev/null | sed -n "s/^[^=]*\.\(find-links\|index-url\|extra-index-url\)='\(.*\)'$/\2/p" |
    tr ' ' '\n' | while read -r v; do
      v=${v#file://}
      case $v in
        /*) if [ "$(basename "$v")" = simple ]; then dirname "$v"; else echo "$v"; fi ;;
      esac
    done
  env | sed -n 's/^PIP_\(FIND_LINKS\|INDEX_URL\|EXTRA_INDEX_URL\)=//p' | tr ' ' '\n' | while read -r v; do
    v=${v#file://}
    case $v in /*) if [ "$(basename "$v")" = simple ]; then dirname "$v"; else echo "$v"; fi ;; esac
  done
}

copy_host_config() {
  # apt: sources, the keyrings they are signed with, Acquire settings.
  cp -a /etc/apt/sources.list "$ROOT/etc/apt/" 2>/dev/null || true
  rm -f "$ROOT"/etc/apt/sources.list.d/*
  cp -a /etc/apt/sources.list.d/. "$ROOT/etc/apt/sources.list.d/" 2>/dev/null || true
  cp -a /etc/apt/trusted.gpg.d/. "$ROOT/etc/apt/trusted.gpg.d/" 2>/dev/null || true
  local f
  for f in $(cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
             sed -n 's/.*[Ss]igned-[Bb]y[:=] *\([^] ]*\).*/\1/p' | sort -u); do
    [ -f "$f" ] && { mkdir -p "$ROOT$(dirname "$f")"; cp -a "$f" "$ROOT$f"; }
  done
  for f in /etc/apt/apt.conf.d/*; do
    grep -q '^ *Acquire' "$f" 2>/dev/null && cp -a "$f" "$ROOT/etc/apt/apt.conf.d/"
  done
  # pip: the configuration files it reads and the files they name.
  for f in $(python3 -m pip config list -v 2>/dev/null | sed -n "s/.*will try loading '\(.*\)'$/\1/p"); do
    case $f in "$HOME"/*|/root/*) continue ;; esac   # a user's own file stays theirs
    [ -f "$f" ] || continue
    mkdir -p "$ROOT$(dirname "$f")"; cp -a "$f" "$ROOT$f"
  done
  for f in $(python3 -m pip config list 2>/dev/null | sed -n "s/^[^=]*\.\(constraint\|requirement\|cert\|client-cert\)='\(.*\)'$/\2/p"); do
    [ -f "$f" ] && [ ! -e "$ROOT$f" ] && { mkdir -p "$ROOT$(dirname "$f")"; cp -a "$f" "$ROOT$f"; }
  done
  # Extra CA certificates, merged into the root's own bundle.
  if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp -a /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/"
    chroot "$ROOT" update-ca-certificates >/dev/null
  fi
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
  printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(hostname)" > "$ROOT/etc/hosts"
  echo "$(hostname)" > "$ROOT/etc/hostname"
}

# make_root: a fresh copy of the cached root in $ROOT, configured and mounted.
make_root() {
  need_root
  ensure_tarball
  mkdir -p "$QN_FRESH_WORK"
  ROOT=$(mktemp -d "$QN_FRESH_WORK/quenlith-fresh.XXXXXX")
  trap cleanup_root EXIT
  trap 'exit 130' INT TERM
  say "unpacking the minimal root into $ROOT"
  tar -C "$ROOT" -xf "$ROOT_TARBALL"
  # mktemp's folder (and the cached root's top, made the same way) is 0700:
  # the root's / must be readable by its other users.
  chmod 755 "$ROOT"
  copy_host_config
  mount -t proc proc "$ROOT/proc"; MOUNTS+=("$ROOT/proc")
  mount --bind /sys "$ROOT/sys"; MOUNTS+=("$ROOT/sys")
  mount --bind /dev "$ROOT/dev"; MOUNTS+=("$ROOT/dev")
  mkdir -p "$ROOT/dev/pts"
  mountpoint -q /dev/pts && { mount --bind /dev/pts "$ROOT/dev/pts"; MOUNTS+=("$ROOT/dev/pts"); }
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/dev/shm"; MOUNTS+=("$ROOT/dev/shm")
  local d
  for d in $(pip_local_folders | sort -u); do bind_ro "$d"; done
  # The user with sudo rights.
  chroot "$ROOT" useradd -m -s /bin/bash -G sudo qnuser
  echo 'qnuser ALL=(ALL) NOPASSWD:ALL' > "$ROOT/etc/sudoers.d/qnuser"
  chmod 440 "$ROOT/etc/sudoers.d/qnuser"
}

# The host's PIP_* settings, as env arguments.
pip_env() {
  env | grep '^PIP_' || true
}

# in_root USER COMMAND: COMMAND in bash inside the root, as root or as the sudo
# user, with a clean login environment plus pip's settings and EXTRA_ENV.
in_root() {
  local user=$1; shift
  local home=/root; [ "$user" = root ] || home=/home/$user
  local -a envs=(HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 TERM=dumb
                 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  mapfile -t -O ${#envs[@]} envs < <(pip_env)
  envs+=("${EXTRA_ENV[@]}")
  if [ "$user" = root ]; then
    chroot "$ROOT" /usr/bin/env -i "${envs[@]}" /bin/bash -c "cd; $*"
  else
    chroot "$ROOT" /usr/bin/sudo -u "$user" -H /usr/bin/env -i "${envs[@]}" /bin/bash -c "cd; $*"
  fi
}
EXTRA_ENV=()
