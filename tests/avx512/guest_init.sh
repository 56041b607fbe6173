#!/bin/busybox sh
# First process of the emulated machine (see run_emulated.sh): runs its shard
# of the tests and powers off. The kernel's command line sets qn_shard (this
# machine's index) and qn_shards (their count); each line of /tests/filters
# holds an executable and its test filter.
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
echo "=== cpu: $(grep -m1 -o 'avx512[a-z]*' /proc/cpuinfo | sort -u | tr '\n' ' ')"
cd /tests
# Bochs's XSAVEC layout is not what glibc's lazy binding expects: bind at load.
export LD_BIND_NOW=1
shard=${qn_shard:-0} shards=${qn_shards:-1}
# Tests are listed here, not on the host: the AVX3 instances of the per-target
# tests exist only where the processor has AVX-512. Every shards-th test (one
# count over all executables) runs here, by name, so that a test that starts a
# child process of its executable still passes its own filter on.
n=0
while read -r exe filter <&3; do
  picked=$(./$exe --gtest_filter="$filter" --gtest_list_tests 2>/dev/null | awk -v n="$n" -v s="$shard" -v j="$shards" '
    /^[^ ]/ { suite = $1; next }
    /^  / && $1 !~ /^DISABLED_/ && suite !~ /^DISABLED_/ {
      if (n % j == s) { printf "%s%s%s", sep, suite, $1; sep = ":" }
      n++
    }
    END { printf "\n%d\n", n }')
  n=$(echo "$picked" | tail -1)
  list=$(echo "$picked" | head -1)
  [ -n "$list" ] || continue
  ./$exe --gtest_filter="$list" 2>&1
  echo "=== exit $exe $?"
done 3< /tests/filters
echo "=== ALL DONE"
# Give the serial line time to drain before the machine goes.
sync
sleep 2
poweroff -f
