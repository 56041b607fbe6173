"""Theory and backend-heuristic operations report their metadata events through the plugin bridge."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from meta_events import metas, named  # noqa: F401 (metas is a fixture)
import quenlith
from quenlith import plugin


@pytest.fixture(autouse=True)
def clean_home(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("VELLIX_HEUR_K", raising=False)


def test_describe_device_reports_the_device_event(metas):
    quenlith.describe_device("mps", workgroup=100, cols=5000)
    quenlith.describe_device("cuda")
    mps, cuda = named(metas, "backend_device_report")[-2:]
    assert len(mps) == 33 and len(cuda) == 28
    assert (mps["backend"], mps["requested_backend"], mps["mps_status"]) == ("cpu", "mps", "build-feature-disabled")
    assert mps["requested_workgroup"] == 100 and mps["aligned_workgroup"] > 0 and mps["preferred_tile"] > 0
    assert (cuda["requested_workgroup"], cuda["occupancy_score"], cuda["preferred_tile"]) == (0, 0.0, 0)
    assert type(cuda["occupancy_score"]) is float and type(cuda["lane_width"]) is int
    resolutions = named(metas, "backend_resolution")
    assert resolutions and len(resolutions[-1]) == 18 and resolutions[-1]["backend"] == "cuda"
    assert any(len(r) == 28 and r["host_os"] == "linux" and r["host_arch"] == "x86_64" for r in resolutions)


def test_plan_reports_its_choice_and_the_sources_it_asked(metas):
    p = quenlith.plan("midk", 1, 1000, 10, backend="wgpu")
    choice = named(metas, "unison_rank_choice")[-1]
    assert len(choice) == 55
    assert (choice["workgroup"], choice["lanes"], choice["tile"]) == (p.workgroup, p.lanes, p.tile)
    assert choice["rank_kind"] == "midk" and choice["requires_compaction"] is True
    assert choice["kind"] == "qn_core_unison_rank_choice"
    kv = named(metas, "kdsl_kv_bridge")[-1]
    assert len(kv) == 24 and kv["key_lg2c"] == 10 and kv["key_lg2k"] == 4
    assert len(named(metas, "kdsl_env_bridge")[-1]) == 22
    assert len(named(metas, "wasm_tuner_choice")[-1]) == 22
    assert all(len(f) == 21 for f in named(metas, "temporal_spectral_fusion"))


def test_rg_models_report_their_statistics(metas):
    model = quenlith.RGFlowModel(0.0, 0.5, 4)
    model.register_operator(quenlith.RGOperator("a", 2.0, 1.0, 0.5))
    solution = model.propagate()
    event = named(metas, "rg_mellin_flow_propagate")[-1]
    assert len(event) == 24
    assert (event["lattice_len"], event["operator_count"], event["trajectory_count"]) == (4, 1, 1)
    assert event["lattice_end"] == 1.5 and event["lattice_span"] == 1.5
    assert event["final_abs_max"] == pytest.approx(abs(solution.trajectories[0].values[-1]))

    lattice = quenlith.RgFlowLattice.new_with_beta(0.0, 0.5, 3, [1.0, 2.0], lambda t, g: [0.0] * len(g))
    found = lattice.fixed_points(float("nan"))
    event = named(metas, "rg_flow_fixed_points")[-1]
    assert len(event) == 16 and found == []
    assert (event["fixed_points"], event["coupling_dim"], event["tolerance"]) == (0, 2, 0.0)
    assert event["nodes"] == len(lattice.nodes())


ENV_CHILD = textwrap.dedent("""
    import json, sys
    import quenlith
    from quenlith import plugin
    seen = []
    plugin.subscribe("TensorOpMeta", seen.append)
    quenlith.plan("topk", 1, 1000, 10, backend="cuda")
    out = {}
    for m in seen:
        out.setdefault(m["payload"]["op_name"], m["payload"]["data"])
    json.dump({"env": out["kdsl_env_bridge"], "kv": out["kdsl_kv_bridge"]}, sys.stdout)
""")


def run_child(env_updates, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("VELLIX_HEUR_K", "REDIS_URL")}
    env["HOME"] = str(tmp_path)
    env.update(env_updates)
    done = subprocess.run([sys.executable, "-c", ENV_CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "program, status, present, length, hard",
    [
        (None, "empty", False, 0, False),
        ("  \n ", "empty", False, 0, False),
        ("  wg: 64;\n", "evaluated", True, 7, True),
        ("wg: ;", "eval_error", True, 5, False),
    ],
)
def test_env_bridge_outcomes_in_a_child(tmp_path, program, status, present, length, hard):
    got = run_child({} if program is None else {"VELLIX_HEUR_K": program}, tmp_path)["env"]
    assert (got["status"], got["source_present"], got["source_len"], got["hard_present"]) == (
        status, present, length, hard)


def test_redis_url_is_only_tested_for_presence(tmp_path):
    assert run_child({}, tmp_path)["kv"]["redis_url_present"] is False
    kv = run_child({"REDIS_URL": "redis://user:secret@host"}, tmp_path)["kv"]
    assert kv["redis_url_present"] is True and kv["status"] == "feature_disabled"
    assert "secret" not in json.dumps(kv)
