"""A FIFO or a device in the autotune store's place (the path in
QUENLITH_AUTOTUNE_STORE or ~/.quenlith/kernels.json) is neither read nor
replaced: the first tuned product returns its right value, the kernel choice
stays in memory for the process, and the node is left as it is. Each case runs
in a fresh interpreter with a timeout and bounded memory, so that a read that
blocks on the FIFO or never ends on the full device fails the test. The bound
is the address space the same product takes with an ordinary store, plus
2 GiB: what the process maps grows with the processor count (the software GPU
driver's threads reserve theirs), 7 GiB on 16 cores."""
import functools
import os
import resource
import stat
import subprocess
import sys
import tempfile

import pytest

# 96 x 96 x 96 is above the size from which the kernel choice is tuned.
SNIPPET = (
    "from quenlith import Tensor\n"
    "a = Tensor([[1.0] * 96] * 96)\n"
    "for _ in range(2):\n"
    "    p = a.matmul(a).tolist()\n"
    "    print(p[0][0], p[95][95])\n"
)


PEAK = "print(open('/proc/self/status').read().split('VmPeak:')[1].split()[0])\n"


@functools.cache
def address_space_limit():
    """Bytes: the ordinary run's peak address space, plus 2 GiB."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, QUENLITH_AUTOTUNE_STORE=os.path.join(tmp, "kernels.json"))
        proc = subprocess.run([sys.executable, "-c", SNIPPET + PEAK], capture_output=True, text=True, env=env,
                              timeout=60, check=True)
    return int(proc.stdout.split()[-1]) * 1024 + (2 << 30)


def bounded_memory(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def make_node(path, kind):
    if kind == "fifo":
        os.mkfifo(path, 0o600)
        return stat.S_IFIFO
    minor = {"null device": 3, "full device": 7}[kind]
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    except PermissionError:
        pytest.skip("mknod not allowed here")
    return stat.S_IFCHR


@pytest.mark.parametrize("kind", ["fifo", "null device", "full device"])
@pytest.mark.parametrize("where", ["variable", "home"])
def test_a_node_in_the_stores_place_is_left_alone(tmp_path, kind, where):
    env = dict(os.environ)
    if where == "variable":
        node = tmp_path / "kernels.json"
        env["QUENLITH_AUTOTUNE_STORE"] = str(node)
    else:
        (tmp_path / ".quenlith").mkdir()
        node = tmp_path / ".quenlith" / "kernels.json"
        env.pop("QUENLITH_AUTOTUNE_STORE", None)
        env["HOME"] = str(tmp_path)
    limit = address_space_limit()
    file_type = make_node(node, kind)
    proc = subprocess.run([sys.executable, "-c", SNIPPET], capture_output=True, text=True, env=env, timeout=60,
                          preexec_fn=lambda: bounded_memory(limit))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "96.0 96.0\n" * 2
    assert stat.S_IFMT(os.lstat(node).st_mode) == file_type
    assert sorted(os.listdir(node.parent)) == ["kernels.json"]
