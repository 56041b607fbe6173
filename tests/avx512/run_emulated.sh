#!/usr/bin/env bash
# The C++ test executables on an emulated AVX-512 processor, for machines
# without one.
#
# Bochs (Debian's package) emulates an Intel Skylake-X core: AVX-512 F, CD, BW,
# DQ and VL, what Highway's AVX3 target needs. This script builds a small Linux
# kernel for it and an initial RAM disk holding busybox, the test executables
# of build/ and the libraries they load, then boots one emulated machine per
# shard of the tests, each on one host core. There the kernels dispatch to
# their AVX-512 code, and the per-target tests run AVX3 beside the narrower
# targets. Prints every failure and a summary line; exits 1 when a test failed
# or a shard did not finish. Emulation runs some hundreds of times slower than
# the processor and says nothing about speed.
#
# usage: tests/avx512/run_emulated.sh [--jobs N] [--filter PATTERN] [--max-ms M] [--hours H] [test_x ...]
#   after `make build`; as root or with sudo for apt-get. Default: every test
#   executable under build/tests/cpp but test_bindings (it embeds Python), on
#   nproc - 1 emulated machines.
#   --max-ms (default 30): leave out the tests that take longer than M ms in a
#   native run first (large reference products and sweeps, which would need
#   hours emulated); 0 keeps every test. A left-out per-target test on AVX2 is
#   left out on AVX3 as well.
#
# Three things make Bochs's processor run these tests as a real one would:
# - Bochs reports the size of the standard XSAVE layout for the compacted one
#   as well, and Linux then turns XSAVE (so AVX) off as inconsistent: the
#   kernel built here accepts an area at least as large as its own count (the
#   extra space stays unused).
# - Its XSAVES, XSAVEC and XSAVEOPT can lose zmm16-31 across a context switch:
#   the kernel is told to use plain XSAVE (clearcpuid).
# - glibc's lazy binding saves registers with XSAVEC: the tests bind at load.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build
WORK=$BUILD/avx512-emulated
JOBS=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
FILTER='*'
HOURS=3
MAX_MS=30
TESTS=()
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) JOBS=$2; shift 2 ;;
    --filter) FILTER=$2; shift 2 ;;
    --hours) HOURS=$2; shift 2 ;;
    --max-ms) MAX_MS=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) TESTS+=("$1"); shift ;;
  esac
done
[ ${#TESTS[@]} -gt 0 ] ||
  mapfile -t TESTS < <(find "$BUILD/tests/cpp" -type f -name 'test_*' -perm -u+x -printf '%f\n' | grep -vx test_bindings | sort)
[ ${#TESTS[@]} -gt 0 ] || { echo "no test executables under $BUILD/tests/cpp (run make build first)" >&2; exit 1; }
declare -A EXE
for t in "${TESTS[@]}"; do
  EXE[$t]=$(find "$BUILD/tests/cpp" -type f -name "$t" -perm -u+x | head -1)
  [ -n "${EXE[$t]}" ] || { echo "no executable $t under $BUILD/tests/cpp (run make build first)" >&2; exit 1; }
done

SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
need=(bochs bochs-term bochsbios vgabios grub-pc-bin grub-common xorriso mtools busybox-static cpio flex bison bc libelf-dev)
missing=(); for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
newest_linux_source() { apt-cache search --names-only '^linux-source-[0-9.]+$' 2>/dev/null | awk '{print $1}' | sort -V | tail -1; }
src_pkg=$(newest_linux_source)
if [ -z "$src_pkg" ]; then $SUDO apt-get update -qq; src_pkg=$(newest_linux_source); fi
dpkg -s "$src_pkg" >/dev/null 2>&1 || missing+=("$src_pkg")
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
mkdir -p "$WORK"

# ---- guest kernel (kept between runs)
KERNEL=$WORK/bzImage
if [ ! -f "$KERNEL" ]; then
  echo "building the guest kernel from $src_pkg"
  rm -rf "$WORK/linux" && mkdir -p "$WORK/linux"
  tar xf /usr/src/"$src_pkg".tar.* -C "$WORK/linux" --strip-components=1
  (
    cd "$WORK/linux"
    grep -q 'return size == kernel_size;' arch/x86/kernel/fpu/xstate.c ||
      { echo "the kernel's XSAVE size check is not where this script expects it" >&2; exit 1; }
    sed -i 's/return size == kernel_size;/return size <= kernel_size;/' arch/x86/kernel/fpu/xstate.c
    make tinyconfig >/dev/null
    # INET beside NET: some 6.12 releases link net/core's request sockets
    # against a function of net/ipv4.
    for o in 64BIT PRINTK TTY SERIAL_8250 SERIAL_8250_CONSOLE EARLY_PRINTK BLK_DEV_INITRD DEVTMPFS PROC_FS \
             SYSFS TMPFS SHMEM BINFMT_ELF BINFMT_SCRIPT FUTEX EPOLL EVENTFD SIGNALFD TIMERFD MULTIUSER \
             POSIX_TIMERS ADVISE_SYSCALLS MEMBARRIER RSEQ FILE_LOCKING AIO UNIX NET INET PCI ACPI X86_TSC \
             HIGH_RES_TIMERS HPET_TIMER X86_LOCAL_APIC X86_IO_APIC SYSVIPC POSIX_MQUEUE FHANDLE; do
      scripts/config --enable "$o"
    done
    make olddefconfig >/dev/null
    make -j"$(nproc)" bzImage >/dev/null
  )
  cp "$WORK/linux/arch/x86/boot/bzImage" "$KERNEL"
  rm -rf "$WORK/linux"
fi

# ---- root file system: busybox, the executables, their libraries
RFS=$WORK/rootfs
rm -rf "$RFS" && mkdir -p "$RFS"/{bin,proc,sys,dev,tmp,tests,lib64}
cp /bin/busybox "$RFS/bin/busybox"
# A host file at the same path in the guest.
copy_at_path() { mkdir -p "$RFS$(dirname "$1")" && cp -L "$1" "$RFS$1"; }
# The libraries the executable or library $1 loads.
copy_libraries() {
  for lib in $(ldd "$1" | awk '/=>/ {print $3}'); do copy_at_path "$lib"; done
}
for t in "${TESTS[@]}"; do
  cp "${EXE[$t]}" "$RFS/tests/$t" && strip "$RFS/tests/$t"
  copy_libraries "${EXE[$t]}"
done
# The WebGPU runtime of the venv's wgpu wheel, at the path the build looks in,
# so that the GPU tests meet a machine with the runtime and no adapter.
for lib in $(find "$ROOT/.venv" -path '*wgpu/resources/libwgpu_native*.so' 2>/dev/null); do
  copy_at_path "$lib"
  copy_libraries "$lib"
done
cp -L /lib64/ld-linux-x86-64.so.2 "$RFS/lib64/"
cp "$ROOT/tests/avx512/guest_init.sh" "$RFS/init"
chmod +x "$RFS/init"

# ---- the filter of each executable, less its slow tests; every machine gets
# every executable and runs every JOBS-th test
: > "$RFS/tests/filters"
for t in "${TESTS[@]}"; do
  exe=${EXE[$t]}
  filter=$FILTER
  if [ "$MAX_MS" -gt 0 ]; then
    (cd "$(dirname "$exe")" && "$exe" --gtest_filter="$FILTER" --gtest_brief=1 \
       --gtest_output=json:"$WORK/native-$t.json" >/dev/null 2>&1) || true
    filter=$(python3 - "$WORK/native-$t.json" "$MAX_MS" "$FILTER" <<'EOF'
import json, sys
path, max_ms, base = sys.argv[1], float(sys.argv[2]), sys.argv[3]
slow = []
for suite in json.load(open(path))["testsuites"]:
    for test in suite["testsuite"]:
        if float(test["time"].rstrip("s")) * 1000 > max_ms:
            name = f"{suite['name']}.{test['name']}"
            slow.append(name)
            if name.endswith("/AVX2"):
                slow.append(name[:-4] + "AVX3")
print(base + ("-" + ":".join(slow) if slow else ""))
native = [n for n in slow if not n.endswith("/AVX3")]
print(f"{path.rsplit('native-', 1)[1][:-5]}: {len(native)} tests over {max_ms:g} ms natively left out", file=sys.stderr)
EOF
)
  fi
  echo "$t $filter" >> "$RFS/tests/filters"
done
echo "${#TESTS[@]} executables on $JOBS emulated machines"

# One RAM disk for every machine; each learns its shard from the kernel's
# command line (the kernel hands unknown name=value words to init's
# environment).
INITRD=$WORK/initrd.cpio
(cd "$RFS" && find . | cpio -o -H newc --quiet > "$INITRD")
BOCHS_CMDS=$WORK/continue.txt
echo c > "$BOCHS_CMDS"
for ((s = 0; s < JOBS; s++)); do
  d=$WORK/shard$s
  rm -rf "$d" && mkdir -p "$d/iso/boot/grub"
  ln "$KERNEL" "$d/iso/boot/vmlinuz"
  ln "$INITRD" "$d/iso/boot/initrd.cpio"
  cat > "$d/iso/boot/grub/grub.cfg" <<EOF
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry "tests" {
  linux /boot/vmlinuz console=ttyS0,115200 rdinit=/init loglevel=4 tsc=reliable clearcpuid=xsaves,xsavec,xsaveopt qn_shard=$s qn_shards=$JOBS
  initrd /boot/initrd.cpio
}
EOF
  grub-mkrescue -o "$d/boot.iso" "$d/iso" >/dev/null 2>&1
  rm -rf "$d/iso"
  cat > "$d/bochsrc" <<EOF
megs: 1536
cpu: model=corei7_skylake_x, count=1, ips=400000000, reset_on_triple_fault=1
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest
ata0-master: type=cdrom, path=$d/boot.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=$d/serial.log
display_library: term
sound: driver=dummy
log: $d/bochs.log
panic: action=fatal
clock: sync=none, time0=local
EOF
  # Debian's build has the debugger: -rc answers its first prompt. Its text
  # display needs a terminal: script gives it one whose output nobody reads.
  setsid script -qfec "taskset -c $(( $(nproc) - 1 - s % $(nproc) )) bochs -q -f $d/bochsrc -rc $BOCHS_CMDS 2>$d/bochs.err" \
    /dev/null </dev/null >/dev/null 2>&1 &
  echo $! > "$d/pid"
done

# ---- wait, then read the logs
deadline=$(( $(date +%s) + HOURS * 3600 ))
while :; do
  done_count=0
  for ((s = 0; s < JOBS; s++)); do
    if grep -q "=== ALL DONE" "$WORK/shard$s/serial.log" 2>/dev/null || ! kill -0 "$(cat "$WORK/shard$s/pid")" 2>/dev/null; then
      done_count=$((done_count + 1))
    fi
  done
  [ "$done_count" -lt "$JOBS" ] && [ "$(date +%s)" -lt "$deadline" ] || break
  sleep 10
done
sleep 2
for ((s = 0; s < JOBS; s++)); do kill -- -"$(cat "$WORK/shard$s/pid")" 2>/dev/null || true; done

passed=0; failed=0; unfinished=0
for ((s = 0; s < JOBS; s++)); do
  log=$WORK/shard$s/serial.log
  sed -i 's/\x1b\[[0-9;]*[A-Za-z]//g' "$log" 2>/dev/null || true
  grep -q "=== ALL DONE" "$log" 2>/dev/null || { unfinished=$((unfinished + 1)); echo "shard $s did not finish: $log"; }
  ok=$(grep -c '^\[       OK \]' "$log" 2>/dev/null || true); passed=$(( passed + ${ok:-0} ))
  f=$(grep -c '^\[  FAILED  \] .*(' "$log" 2>/dev/null || true); failed=$(( failed + ${f:-0} ))
  grep '^\[  FAILED  \] .*(' "$log" 2>/dev/null | sed "s|^|shard $s: |" || true
  crashed=$(grep -E '^=== exit test_[a-z_]+ (1[0-9][0-9])$' "$log" 2>/dev/null || true)
  [ -z "$crashed" ] || { unfinished=$((unfinished + 1)); sed "s|^|shard $s: crashed: |" <<< "$crashed"; }
done
echo "emulated AVX-512 ($(grep -h '^=== cpu:' "$WORK"/shard0/serial.log | cut -c10-)): $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$unfinished" -eq 0 ]
