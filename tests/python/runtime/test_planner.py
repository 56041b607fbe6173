import pytest

import quenlith
from quenlith import RankPlan, describe_device, mps_probe, plan, plan_topk

CAPS_KW = "lane_width=None, subgroup=None, max_workgroup=None, shared_mem_per_workgroup=None"


@pytest.fixture(autouse=True)
def clean_home(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("VELLIX_HEUR_K", raising=False)


@pytest.mark.parametrize(
    "fn, signature",
    [
        (quenlith.plan, f"(kind, rows, cols, k, *, backend=None, {CAPS_KW})"),
        (quenlith.plan_topk, f"(rows, cols, k, *, backend=None, {CAPS_KW})"),
        (quenlith.describe_device,
         f'(backend="wgpu", *, {CAPS_KW}, workgroup=None, cols=None, tile_hint=None, compaction_hint=None)'),
        (quenlith.hip_probe, "()"),
        (quenlith.mps_probe, "()"),
        (quenlith.probe_gpu_path, '(kind="bottomk", *, backend="cuda", rows=2, cols=5, k=2)'),
        (RankPlan.latency_window, "($self)"),
        (RankPlan.to_unison_script, "($self)"),
        (RankPlan.fft_wgsl, "($self)"),
        (RankPlan.fft_vellixk_hint, "($self)"),
        (RankPlan.vellixk_context, "($self)"),
        (RankPlan.rewrite_with_vellixk, "($self, script)"),
        (RankPlan.rewrite_with_vellixk_explain, "($self, script, *, max_events=256)"),
    ],
)
def test_text_signatures(fn, signature):
    assert fn.__text_signature__ == signature


def test_registration_order_and_class():
    names = quenlith.__all__
    order = ["RankPlan", "plan", "plan_topk", "describe_device", "hip_probe", "mps_probe", "probe_gpu_path"]
    assert [n for n in names if n in order] == order
    assert RankPlan.__module__ == "quenlith"
    with pytest.raises(TypeError, match="^No constructor defined for RankPlan$"):
        RankPlan()
    p = plan_topk(1, 1000, 10)
    with pytest.raises(AttributeError):
        p.workgroup = 3


def test_small_topk_plan_and_its_script():
    p = plan_topk(1, 1000, 10)
    got = {name: getattr(p, name) for name in (
        "kind", "rows", "cols", "k", "requested_backend", "effective_backend", "workgroup", "lanes", "channel_stride",
        "merge_strategy", "merge_detail", "use_two_stage", "subgroup", "tile", "compaction_tile", "fft_tile",
        "fft_radix", "fft_segments")}
    assert got == {
        "kind": "topk", "rows": 1, "cols": 1000, "k": 10, "requested_backend": "wgpu", "effective_backend": "wgpu",
        "workgroup": 64, "lanes": 8, "channel_stride": 0, "merge_strategy": "warp", "merge_detail": "warp_heap",
        "use_two_stage": False, "subgroup": True, "tile": 512, "compaction_tile": 256, "fft_tile": 1024,
        "fft_radix": 2, "fft_segments": 1,
    }
    assert p.latency_window() is None
    assert p.to_unison_script().splitlines() == [
        "unison topk {", "  workgroup 64", "  lanes 8", "  merge warp warp_heap", "  tile 512",
        "  compaction_tile 256", "  two_stage false", "  fft_tile 1024", "  fft_radix 2", "  fft_segments 1", "}"]


def test_midk_plan_carries_its_latency_window():
    p = plan("mid_k", 1, 1000, 10)
    assert p.kind == "midk"
    assert p.latency_window() == (128, 96, 160, 64, 256, 32, 32)
    script = p.to_unison_script()
    assert "  compaction_tile 128\n  #= latency window 96:32:160 (target 128) =#\n" in script


@pytest.mark.parametrize("label, kind", [("FFT", "fft"), ("TopK", "topk"), ("Bottom_K", "bottomk"), ("MIDK", "midk")])
def test_kind_labels(label, kind):
    p = plan(label, 1, 1000, 10)
    assert p.kind == kind
    expected_opening = "unison topk {" if kind == "fft" else f"unison {kind} {{"
    assert p.to_unison_script().startswith(expected_opening)


@pytest.mark.parametrize("label", ["top-k", "TOP-K", "", "fft2"])
def test_unknown_kind_names_the_label_lower_cased(label):
    with pytest.raises(ValueError) as err:
        plan(label, 1, 10, 1)
    assert str(err.value) == (f"unknown rank kind '{label.lower()}', expected 'topk', 'midk', 'bottomk', or 'fft'")


@pytest.mark.parametrize("label, shown", [("Metal", "metal"), ("", ""), (" cpu", " cpu")])
def test_unknown_backend(label, shown):
    msg = f"unknown backend '{shown}', expected 'wgpu', 'mps', 'cuda', 'hip', or 'cpu'"
    for call in (lambda: plan_topk(1, 10, 1, backend=label), lambda: describe_device(label)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == msg


@pytest.mark.parametrize(
    "backend, requested, effective",
    [(None, "wgpu", "wgpu"), ("auto", "wgpu", "wgpu"), ("WebGPU", "wgpu", "wgpu"), ("mps", "mps", "cpu"),
     ("CUDA", "cuda", "cuda"), ("rocm", "hip", "hip"), ("cpu", "cpu", "cpu")],
)
def test_backend_labels_of_plans(backend, requested, effective):
    p = plan_topk(4, 100, 4, backend=backend)
    assert (p.requested_backend, p.effective_backend) == (requested, effective)


def test_mps_plans_with_cpu_caps_and_zero_sizes_plan():
    p = plan("midk", 8, 4096, 64, backend="mps")
    assert (p.requested_backend, p.effective_backend, p.lanes, p.subgroup) == ("mps", "cpu", 32, False)
    z = plan_topk(0, 0, 0)
    assert (z.fft_radix, z.lanes, z.fft_tile, z.workgroup) == (2, 8, 1024, 256)


def test_caps_overrides():
    base = plan_topk(1000, 20000, 10, backend="cuda")
    assert base.channel_stride == 8192
    small = plan_topk(1000, 20000, 10, backend="cuda", shared_mem_per_workgroup=16384)
    assert (small.channel_stride, small.tile, small.compaction_tile) == (4096, 128, 128)
    unit = plan_topk(10, 100, 5, backend="wgpu", lane_width=0, subgroup=False, max_workgroup=0)
    assert unit.subgroup is False and unit.workgroup == 64 and unit.lanes == 32
    d = describe_device("cuda", shared_mem_per_workgroup=0, lane_width=0)
    assert d["shared_mem_per_workgroup"] is None and d["lane_width"] == 1
    with pytest.raises(OverflowError):
        plan_topk(-1, 10, 1)
    with pytest.raises(TypeError, match="argument 'lane_width'"):
        plan_topk(1, 10, 1, lane_width="8")


def test_fft_texts_and_the_vellixk_bridge():
    p = plan_topk(2000, 100000, 4096, backend="cuda")
    assert (p.fft_radix, p.fft_tile, p.fft_segments) == (4, 100352, 2)
    wgsl = p.fft_wgsl().splitlines()
    assert wgsl[0] == "// Auto-generated WGSL kernel (radix 4, tile 100352, segments 2)"
    assert wgsl[16] == "@compute @workgroup_size(32)"
    assert p.fft_vellixk_hint() == ("soft (tile_cols, 100352, 0.85, c >= 100352);\n"
                                    "soft (radix, 4, 0.90, true);\nsoft (segments, 2, 0.75, true);")
    fft = quenlith.vellixk.VellixKFftPlan.from_rank_plan(p)
    assert (fft.radix, fft.tile_cols, fft.segments, fft.subgroup) == (4, 100352, 2, True)
    assert fft.emit_wgsl() == p.fft_wgsl()


def test_vellixk_context_of_a_plan():
    ctx = plan_topk(3, 1000, 16).vellixk_context()
    assert isinstance(ctx, quenlith.vellixk.VellixKContext)
    assert (ctx.rows, ctx.cols, ctx.k, ctx.subgroup, ctx.subgroup_capacity, ctx.kernel_capacity, ctx.tile_cols,
            ctx.radix, ctx.segments) == (3, 1000, 16, True, 8, 1, 1024, 4, 1)
    cpu = plan_topk(3, 40000, 20000, backend="cpu").vellixk_context()
    assert (cpu.subgroup_capacity, cpu.kernel_capacity, cpu.tile_cols, cpu.radix, cpu.segments) == (1, 3, 40960, 2, 2)


def test_rewrite_with_vellixk():
    p = plan_topk(1, 1000, 10)
    q = p.rewrite_with_vellixk("wg: 0; kl: 32; ch: 0; ctile: 0; tile_cols: 0; radix: 3; segments: 2; algo: 2; "
                               "u2: true; midk: 1; soft(wg, 7, 1.0, true);")
    assert isinstance(q, RankPlan) and q is not p
    assert (q.workgroup, q.lanes, q.channel_stride, q.compaction_tile, q.fft_tile, q.fft_radix, q.fft_segments,
            q.merge_detail, q.use_two_stage) == (1, 32, 0, 0, 1, 3, 2, "kway", True)
    assert (q.tile, q.merge_strategy, q.kind, q.rows) == (p.tile, p.merge_strategy, "topk", 1)
    assert (p.workgroup, p.lanes, p.merge_detail) == (64, 8, "warp_heap")
    assert p.rewrite_with_vellixk("algo: 9;").merge_detail == "auto"
    fft = plan("fft", 1, 1000, 10).rewrite_with_vellixk("wg: 32;")
    assert (fft.kind, fft.workgroup) == ("fft", 32)
    m = plan("midk", 1, 1000, 10).rewrite_with_vellixk("wg: 128;")
    assert m.latency_window() == (128, 96, 160, 64, 256, 32, 32)
    with pytest.raises(ValueError, match="^unexpected token$"):
        p.rewrite_with_vellixk("wg: ;")
    with pytest.raises(TypeError, match="argument 'script'"):
        p.rewrite_with_vellixk(3)


def test_rewrite_with_vellixk_explain():
    p = plan_topk(1, 1000, 10)
    new, hints, trace = p.rewrite_with_vellixk_explain("wg: 128; soft(kl, 4, 0.5, true);", max_events=1)
    assert new.workgroup == 128
    assert hints == {"hard": {"workgroup": 128}, "soft": [{"field": "lanes", "value": 4, "weight": 0.5}]}
    assert trace["max_events"] == 1 and trace["dropped_events"] == 1 and len(trace["events"]) == 1
    _, _, full = p.rewrite_with_vellixk_explain("wg: 128;")
    assert full["max_events"] == 256


def test_describe_device_dict_order_and_values():
    d = describe_device(workgroup=0, cols=5000)
    attrs = ["_backend_feature_enabled", "_backend_real_kernels_compiled", "_backend_placeholder",
             "_backend_runtime_status", "_backend_runtime_ready", "_backend_runtime_recommendation"]
    assert list(d) == (["backend", "subgroup", "lane_width", "max_workgroup", "shared_mem_per_workgroup",
                        "requested_backend", "effective_backend"] + ["requested" + a for a in attrs] +
                       ["effective" + a for a in attrs] +
                       ["runtime_status", "runtime_ready", "runtime_recommendation", "requested_workgroup",
                        "aligned_workgroup", "occupancy_score", "preferred_tile", "preferred_compaction_tile"])
    assert (d["requested_workgroup"], d["aligned_workgroup"], d["occupancy_score"]) == (0, 32, 0.0)
    assert isinstance(d["occupancy_score"], float)
    assert (d["preferred_tile"], d["preferred_compaction_tile"]) == (512, 256)
    assert d["runtime_status"] == "feature_disabled" and d["runtime_ready"] is False
    assert describe_device("wgpu", workgroup=256)["occupancy_score"] == 1.25
    hinted = describe_device("cpu", cols=200000, tile_hint=3000, compaction_hint=5)
    assert (hinted["preferred_tile"], hinted["preferred_compaction_tile"]) == (1024, 5)
    assert hinted["runtime_ready"] is True and hinted["runtime_recommendation"] == "cpu backend is available"


def test_describe_device_mps():
    d = describe_device("mps")
    assert (d["backend"], d["effective_backend"], d["lane_width"], d["status"], d["error"]) == (
        "mps", "cpu", 1, "build-feature-disabled", "mps feature is not enabled in this build")
    probe_keys = ["status", "feature_enabled", "platform_supported", "host_class", "backend_wired", "placeholder",
                  "available", "initialized", "planner_surrogate_backend", "planner_route", "recommended_backend",
                  "recommendation", "error"]
    keys = list(d)
    assert keys[keys.index("runtime_recommendation") + 1:] == probe_keys
    assert "requested_workgroup" not in d and "preferred_tile" not in d
    assert d["requested_backend_placeholder"] is True and d["effective_backend_runtime_ready"] is True
    cuda = describe_device("cuda")
    assert cuda["requested_backend_feature_enabled"] is False
    assert cuda["runtime_recommendation"] == "rebuild with the cuda feature to request CUDA"
    assert "status" not in cuda


def test_mps_probe():
    assert mps_probe() == {
        "backend": "mps", "status": "build-feature-disabled", "feature_enabled": False, "platform_supported": False,
        "host_class": "non-mac-host", "backend_wired": False, "placeholder": True, "available": False,
        "initialized": False, "host_os": "linux", "host_arch": "x86_64", "planner_surrogate_backend": "cpu",
        "planner_route": "cpu-fallback",
        "planner_caps": {"backend": "cpu", "subgroup": False, "lane_width": 1, "max_workgroup": 128,
                         "shared_mem_per_workgroup": None},
        "recommended_backend": "cpu",
        "recommendation": "use backend='cpu' today; enable the 'wgpu' feature to route Metal hosts through WGPU",
        "devices": [], "error": "mps feature is not enabled in this build",
    }
    assert list(mps_probe())[-3:] == ["recommendation", "devices", "error"]


def test_hint_program_and_sweet_bands_reach_plans(monkeypatch, tmp_path):
    monkeypatch.setenv("VELLIX_HEUR_K", "wg: 64; kl: 16;")
    hip = plan_topk(1, 1000, 100, backend="hip", shared_mem_per_workgroup=40000)
    assert (hip.merge_strategy, hip.merge_detail) == ("shared", "heap")
    monkeypatch.delenv("VELLIX_HEUR_K")
    assert plan_topk(1, 1000, 100, backend="hip", shared_mem_per_workgroup=40000).merge_strategy == "warp"
    # The program reads the sweet-band class as kc: lanes 16 (the winning
    # proposal) for class 1, lanes 48 (a losing one) for class 3.
    monkeypatch.setenv("VELLIX_HEUR_K", "wg: 64; kl: kc * 16;")
    assert plan_topk(1, 1000, 100, backend="hip", shared_mem_per_workgroup=40000).merge_strategy == "shared"
    (tmp_path / ".quenlith").mkdir()
    (tmp_path / ".quenlith" / "sweet.json").write_text('{"topk": {"small": 1, "mid": 2, "large": 3}}')
    assert plan_topk(1, 1000, 100, backend="hip", shared_mem_per_workgroup=40000).merge_strategy == "warp"
    (tmp_path / ".quenlith" / "sweet.json").write_text("{broken")
    assert plan_topk(1, 1000, 100, backend="hip", shared_mem_per_workgroup=40000).merge_strategy == "shared"
    # Valid bands followed by a NUL byte and more text are no JSON file either.
    (tmp_path / ".quenlith" / "sweet.json").write_bytes(b'{"topk": {"small": 1, "mid": 2, "large": 3}}\0{broken')
    assert plan_topk(1, 1000, 100, backend="hip", shared_mem_per_workgroup=40000).merge_strategy == "shared"


@pytest.mark.parametrize(
    "method, label",
    [("matmul", "mps"), ("row_softmax", "mps")],
)
def test_tensor_mps_label_runs_on_the_cpu(method, label):
    t = quenlith.Tensor([[1.0, 2.0], [3.0, 4.0]])
    if method == "matmul":
        assert t.matmul(t, backend=label).tolist() == [[7.0, 10.0], [15.0, 22.0]]
    else:
        assert t.row_softmax(backend=label).tolist() == t.row_softmax(backend="cpu").tolist()
    assert quenlith.init_backend("mps") is True
