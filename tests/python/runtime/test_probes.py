import ctypes
import json
import os
import threading

import pytest

import quenlith
from quenlith import probe_gpu_path

HIP_VARS = ["QUENLITH_FORCE_HIP", "ROCM_PATH", "ROCM_HOME", "ROCM_ROOT", "HIP_PATH", "HIP_HOME", "HIP_ROOT",
            "LD_LIBRARY_PATH", "LIBRARY_PATH", "HIP_LIBRARY_PATH", "HIPLD_LIBRARY_PATH", "ROCM_LIBRARY_PATH",
            "ROCM_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES"]
NOT_DETECTED = "Other: HIP runtime not detected; set QUENLITH_FORCE_HIP=1 or install ROCm"
PROBE = "import json, quenlith; print(json.dumps(quenlith.hip_probe()))"


def dev(i, name):
    return {"id": i, "name": name, "multi_node": False}


@pytest.fixture
def hip_probe_in(run_python, tmp_path):
    """hip_probe() in a fresh interpreter (the runtime slot keeps its first
    success), with every discovery variable cleared and PATH empty."""
    (tmp_path / "empty-bin").mkdir()

    def run(env=None, code=PROBE):
        full = {name: "" for name in HIP_VARS}
        full.update(env or {})
        # Cleared variables are removed, not set empty, unless the case sets them.
        code = ("import os\n" + "".join(f"os.environ.pop({n!r}, None)\n" for n in HIP_VARS if n not in (env or {}))
                + code)
        full["PATH"] = str(tmp_path / "empty-bin")
        proc = run_python(code, env=full)
        assert proc.returncode == 0, proc.stderr
        return [json.loads(line) for line in proc.stdout.splitlines()]

    return run


def make_tree(root, relative):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("")
    return root


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"QUENLITH_FORCE_HIP": "1"},
         {"available": True, "initialized": True, "devices": [dev(0, "rocm-probe")], "error": None}),
        ({"QUENLITH_FORCE_HIP": "true", "ROCM_VISIBLE_DEVICES": " 2, ,x"},
         {"available": True, "initialized": True, "devices": [dev(2, "ROCm-device-2"), dev(2, "ROCm-device-x")],
          "error": None}),
        ({"QUENLITH_FORCE_HIP": "TRUE", "ROCM_VISIBLE_DEVICES": "", "HIP_VISIBLE_DEVICES": "0"},
         {"available": True, "initialized": True, "devices": [dev(0, "rocm-probe")], "error": None}),
        ({"QUENLITH_FORCE_HIP": "True"},
         {"available": False, "initialized": False, "devices": [], "error": NOT_DETECTED}),
        ({"HIP_VISIBLE_DEVICES": "1,3"},
         {"available": False, "initialized": False, "devices": [dev(1, "ROCm-device-1"), dev(3, "ROCm-device-3")],
          "error": NOT_DETECTED}),
    ],
)
def test_hip_probe_forced_visible_and_undetected(hip_probe_in, env, expected):
    report = hip_probe_in(env)[0]
    assert report == expected
    assert list(report) == ["available", "initialized", "devices", "error"]


@pytest.mark.parametrize(
    "var, relative, value_of",
    [
        ("ROCM_PATH", "lib/libamdhip64.so", lambda root: str(root)),
        ("HIP_PATH", "hip/lib/libhiprtc.so", lambda root: str(root)),
        ("HIPLD_LIBRARY_PATH", "lib/libhiprtc.so", lambda root: str(root / "lib")),
        ("LD_LIBRARY_PATH", "libamdhip64.so", lambda root: f"/nonexistent:{root}"),
    ],
)
def test_hip_probe_detects_a_rocm_tree(hip_probe_in, tmp_path, var, relative, value_of):
    root = make_tree(tmp_path / "rocm", relative)
    report = hip_probe_in({var: value_of(root), "ROCM_VISIBLE_DEVICES": "1"})[0]
    assert report == {"available": True, "initialized": True, "devices": [dev(1, "ROCm-device-1")], "error": None}


def test_hip_probe_keeps_its_first_success(hip_probe_in):
    code = ("import json, os, quenlith\n"
            "os.environ['QUENLITH_FORCE_HIP'] = '1'\n"
            "print(json.dumps(quenlith.hip_probe()))\n"
            "del os.environ['QUENLITH_FORCE_HIP']\n"
            "os.environ['ROCM_VISIBLE_DEVICES'] = '7'\n"
            "print(json.dumps(quenlith.hip_probe()))\n")
    first, second = hip_probe_in({}, code=code)
    assert first == second == {"available": True, "initialized": True, "devices": [dev(0, "rocm-probe")],
                               "error": None}


def test_hip_probe_failures_are_not_kept(hip_probe_in):
    code = ("import json, os, quenlith\n"
            "print(json.dumps(quenlith.hip_probe()))\n"
            "os.environ['QUENLITH_FORCE_HIP'] = '1'\n"
            "print(json.dumps(quenlith.hip_probe()))\n")
    first, second = hip_probe_in({}, code=code)
    assert (first["available"], second["available"], second["initialized"]) == (False, True, True)


def getenv(name):
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return None if value is None else value.decode()


def test_probe_gpu_path_defaults_and_keys(monkeypatch):
    monkeypatch.delenv("QUENLITH_STRICT_GPU", raising=False)
    r = probe_gpu_path()
    assert r == {
        "backend": "cuda", "kind": "bottomk", "rows": 2, "cols": 5, "k": 2, "strict_success": False,
        "non_strict_success": False, "gpu_path_available": False, "used_fallback": False, "hip_real_enabled": False,
        "strict_values": None, "strict_indices": None, "strict_error": "cuda feature is not enabled in this build",
        "non_strict_values": None, "non_strict_indices": None,
        "non_strict_error": "cuda feature is not enabled in this build",
    }
    assert list(r) == ["backend", "kind", "rows", "cols", "k", "strict_success", "non_strict_success",
                       "gpu_path_available", "used_fallback", "hip_real_enabled", "strict_values", "strict_indices",
                       "strict_error", "non_strict_values", "non_strict_indices", "non_strict_error"]
    assert getenv("QUENLITH_STRICT_GPU") is None
    monkeypatch.setenv("QUENLITH_STRICT_GPU", "abc")
    hip = probe_gpu_path("Top_K", backend="rocm", rows=3, cols=9, k=9)
    assert (hip["backend"], hip["kind"], hip["rows"], hip["k"]) == ("hip", "Top_K", 3, 9)
    assert hip["strict_error"] == hip["non_strict_error"] == "hip feature is not enabled in this build"
    assert getenv("QUENLITH_STRICT_GPU") == "abc"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"rows": 0}, "rows, cols, and k must be positive"),
        ({"k": 0, "backend": "wgpu"}, "rows, cols, and k must be positive"),
        ({"k": 6}, "k must not exceed cols"),
        ({"kind": "fft"}, "unknown rank kind 'fft', expected 'topk', 'midk', or 'bottomk'"),
        ({"kind": "Top-K"}, "unknown rank kind 'top-k', expected 'topk', 'midk', or 'bottomk'"),
        ({"backend": "wgpu"}, "probe_gpu_path supports only 'cuda' or 'hip' backends"),
        ({"backend": "mps"}, "probe_gpu_path supports only 'cuda' or 'hip' backends"),
        ({"backend": "opencl"}, "unknown backend 'opencl', expected 'wgpu', 'mps', 'cuda', 'hip', or 'cpu'"),
    ],
)
def test_probe_gpu_path_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        probe_gpu_path(**kwargs)
    assert str(err.value) == message


def test_probe_gpu_path_leaves_other_threads_alone(monkeypatch):
    monkeypatch.delenv("QUENLITH_STRICT_GPU", raising=False)
    a = quenlith.Tensor([[float(i + j) for j in range(64)] for i in range(64)])
    expected = a.matmul(a, backend="cpu").tolist()
    stop = threading.Event()
    seen, failures = [], []

    def tensor_work():
        while not stop.is_set():
            try:
                if a.matmul(a, backend="wgpu").tolist() != expected:
                    failures.append("wrong product")
                a.row_softmax(backend="wgpu")
            except Exception as exc:  # a leaked strict flag turns a GPU fallback into an error
                failures.append(repr(exc))
            value = getenv("QUENLITH_STRICT_GPU")
            if value is not None:
                seen.append(value)

    workers = [threading.Thread(target=tensor_work) for _ in range(3)]
    for w in workers:
        w.start()
    try:
        for _ in range(300):
            assert probe_gpu_path(backend="hip")["strict_error"] == "hip feature is not enabled in this build"
    finally:
        stop.set()
        for w in workers:
            w.join()
    assert failures == []
    assert seen == []
