"""The first matrix product of a process, in a session without a Wayland
runtime directory (containers, CI, cron, ssh), prints only the autotune line
on standard error: the GPU probe's Vulkan instance keeps Mesa's display-finding
layer out and leaves the environment as it found it."""
import os
import re
import subprocess
import sys

import pytest

SNIPPET = (
    "import ctypes, sys\n"
    "from quenlith import Tensor\n"
    "Tensor.zeros(64, 64).matmul(Tensor.zeros(64, 64))\n"
    "libc = ctypes.CDLL(None)\n"
    "libc.getenv.restype = ctypes.c_char_p\n"
    "print(libc.getenv(b'NODEVICE_SELECT'))\n"
)


@pytest.mark.parametrize("given, layer_switch_after", [
    ({}, "None"),
    ({"XDG_RUNTIME_DIR": "not/absolute"}, "None"),
    ({"NODEVICE_SELECT": "1"}, "b'1'"),
])
def test_the_first_product_prints_only_the_autotune_line(tmp_path, given, layer_switch_after):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "NODEVICE_SELECT")}
    env.update(given)
    env["QUENLITH_AUTOTUNE_STORE"] = str(tmp_path / "kernels.json")  # a miss: the line is written
    proc = subprocess.run([sys.executable, "-c", SNIPPET], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(r"\[autotune\] key=\S+ apply=(true|false)\n", proc.stderr), proc.stderr
    assert proc.stdout == layer_switch_after + "\n"
