import os
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples", "quickstart.py")


def test_quickstart_fits_the_true_weights():
    proc = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    rows = [line.split() for line in proc.stdout.splitlines() if line.startswith(("w[", "b["))]
    assert len(rows) == 8
    for name, fitted, true in rows:
        assert abs(float(fitted) - float(true)) < 0.02, name
    assert "Tensor data of length 5 cannot be reshaped to (2, 3)" in proc.stdout
