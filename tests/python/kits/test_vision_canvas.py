"""Canvas projector, its atlas frame, the canvas transformer and the top-level
vision functions, from Python."""

import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quenlith as q

T = q.Tensor


def queued(width, height, rows, **kw):
    p = q.CanvasProjector(width, height, **kw)
    p.push_patch(rows)
    return p


def test_registration():
    assert q.CanvasProjector.__module__ == "quenlith.canvas"
    assert q.CanvasTransformer.__module__ == "quenlith"
    for fn in ["apply_vision_update", "canvas_available_palettes", "canvas_canonical_palette", "zrelativity_heatmap"]:
        assert callable(getattr(q, fn))
    assert q.CanvasProjector.emit_zspace_patch.__doc__.endswith(
        "feed the returned `relation` back into `push_patch(...)`.")
    assert q.CanvasProjector.push_patch.__text_signature__ == "($self, relation, *, coherence=1.0, tension=1.0, depth=0)"
    assert q.CanvasProjector.__text_signature__ == '(width=64, height=64, *, capacity=32, palette="blue-magenta")'


def test_fresh_projector_and_constructor_checks():
    p = q.CanvasProjector()
    assert (p.width, p.height, p.palette(), p.queue_len(), p.total_weight()) == (64, 64, "blue-magenta", 0, 0.0)
    assert p.rgba() == bytes(16384)
    assert repr(p) == "CanvasProjector(width=64, height=64, palette=blue-magenta)"
    for args, kw, text in [((0, 5), {}, "width and height must be positive"),
                           ((5, 5), {"capacity": 0}, "capacity must be positive"),
                           ((0, 5), {"palette": "nope"}, "width and height must be positive"),
                           ((5, 5), {"palette": " X "}, "unknown palette ' X '")]:
        with pytest.raises(ValueError) as e:
            q.CanvasProjector(*args, **kw)
        assert str(e.value) == text
    p.set_palette(" Turbo ")
    assert p.palette() == "turbo"
    with pytest.raises(ValueError, match="unknown palette 'viridis'"):
        p.set_palette("viridis")
    assert p.palette() == "turbo"
    with pytest.raises(TypeError, match="argument 'width'"):
        q.CanvasProjector(None)


def test_empty_queue_behaviour():
    p = q.CanvasProjector(3, 2)
    assert p.refresh_rgba() == bytes(24)
    assert p.refresh_tensor().tolist() == [[0.0] * 3] * 2
    for call in [p.emit_zspace_patch, p.emit_wasm_trail, p.refresh_vector_fft_tensor,
                 p.refresh_vector_fft_power_db_tensor]:
        with pytest.raises(ValueError, match="fractal scheduler queue must not be empty for this computation"):
            call()
    assert p.clear_queue() is None


def test_queue_bound_weights_and_patch_checks():
    p = q.CanvasProjector(2, 2, capacity=2)
    for _ in range(3):
        p.push_patch([[1, 1], [1, 1]])
    assert p.queue_len() == 2 and p.total_weight() == 1.0
    with pytest.raises(RuntimeError, match="coherence must be positive, got 0"):
        p.push_patch([[1, 1], [1, 1]], coherence=0.0)
    with pytest.raises(RuntimeError, match="tension must be positive"):
        p.push_patch([[1, 1], [1, 1]], tension=-1.0)
    assert p.queue_len() == 2
    p.clear_queue()
    assert p.queue_len() == 0 and abs(p.total_weight()) < 1e-6
    wide = q.CanvasProjector(3, 2)
    with pytest.raises(ValueError, match=r"expected tensor shape \(2, 3\), received \(3, 2\)"):
        wide.push_patch(T([[0.0] * 2] * 3))
    with pytest.raises(ValueError, match="row 1 expected 3 columns, received 2"):
        wide.push_patch([[1, 2, 3], [4, 5]])
    with pytest.raises(ValueError, match="expected 2 rows, received 1"):
        wide.push_patch([[1, 2, 3]])
    for bad in ["abc", 5, [[1, "x", 3], [1, 2, 3]]]:
        with pytest.raises(TypeError, match="^expected a Tensor or sequence of sequences of floats$"):
            wide.push_patch(bad)
    wide.push_patch(T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert wide.queue_len() == 1


def test_two_by_two_patch_relation_and_trail():
    p = queued(2, 2, [[0, 1], [2, 3]])
    rel = p.refresh_tensor().tolist()
    assert np.allclose(rel, np.array([[0, 1], [2, 3]]) / math.sqrt(14), rtol=1e-6)
    z = p.emit_zspace_patch()
    assert list(z) == ["relation", "coherence", "tension", "depth", "weight"]
    assert np.allclose(z["relation"].tolist(), [[0, 1 / 3], [2 / 3, 1]], atol=1e-6) and z["weight"] == 0.5
    p.push_patch(z["relation"], coherence=z["coherence"], tension=z["tension"], depth=z["depth"])
    assert p.queue_len() == 2
    trail = p.emit_wasm_trail(0.0)
    assert list(trail) == ["curvature", "width", "height", "samples"]
    samples = np.array(trail["samples"].tolist())
    assert samples.shape == (4, 7) and (samples[:, 2] == 0).all()
    assert samples[:, :2].tolist() == [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]]
    with pytest.raises(RuntimeError, match="coherence must be positive"):
        p.emit_zspace_patch(coherence=0.0)
    rgba = np.frombuffer(p.rgba(), dtype=np.uint8).reshape(2, 2, 4)
    assert (rgba[..., 3] == 255).all()


@pytest.mark.parametrize("scale", [1e19, 1e30, 3e37, 1e-23, 1e-25, 1e-38])
def test_patches_of_large_and_tiny_values_fold_to_unit_norm(scale):
    # The f32 sum of squares of such a relation overflows or underflows; the
    # folded relation is still the relation over its norm.
    values = np.array([[0, 1], [2, 3]], dtype=np.float32) * np.float32(scale)
    p = queued(2, 2, values.tolist())
    want = values.astype(np.float64) / np.linalg.norm(values.astype(np.float64))
    np.testing.assert_allclose(p.refresh_tensor().tolist(), want, rtol=1e-6, atol=0)


def test_spectra_against_numpy_and_floors():
    p = queued(3, 1, [[1.0, 5.0, 2.0]])
    spec = np.array(p.refresh_vector_fft_tensor().tolist())
    assert spec.shape == (1, 24)
    trail = np.array(p.emit_wasm_trail(1.0)["samples"].tolist())  # columns 3..6 hold the vector field
    field = trail[:, 3:7]
    assert np.allclose(spec[0, 0:8:2], field.sum(axis=0), atol=1e-5) and np.allclose(spec[0, 1:8:2], 0, atol=1e-6)
    inv = np.array(p.refresh_vector_fft_tensor(inverse=True).tolist())
    assert np.allclose(inv[0, 0:8:2], field.mean(axis=0), atol=1e-6)

    rng = np.random.default_rng(0)
    wide = queued(16, 4, rng.standard_normal((4, 16)).tolist())
    ours = np.array(wide.refresh_vector_fft_tensor().tolist()).reshape(4, 16, 4, 2)
    # The trail refreshes again; from a fresh normaliser it sees the field the transform saw (the smoothed
    # range of a second refresh may move a colour by one palette step).
    wide.reset_normalizer()
    field = np.array(wide.emit_wasm_trail(1.0)["samples"].tolist())[:, 3:7].reshape(4, 16, 4)
    ref = np.fft.fft(field, axis=1)
    got = ours[..., 0] + 1j * ours[..., 1]
    assert np.allclose(got, ref, rtol=1e-4, atol=1e-4 * np.abs(ref).max())

    zeros = queued(4, 2, [[0.0] * 4] * 2)
    db = np.array(zeros.refresh_vector_fft_power_db_tensor().tolist()).reshape(2, 4, 4)
    assert (db[..., 0] == -120.0).all()
    assert (db[:, 0, 1:] > -120.0).all() and (db[:, 1:, 1:] == -120.0).all()
    zeros.set_palette("grayscale")
    zeros.refresh_rgba()
    px = np.frombuffer(zeros.rgba(), dtype=np.uint8).reshape(2, 4, 4)
    assert (px[..., 0] == px[..., 1]).all() and (px[..., 1] == px[..., 2]).all()


def metrics_of(frame):
    return {m.name: m.value for m in frame.metrics()}


def test_atlas_frame_of_a_fresh_and_a_refreshed_projector():
    m = metrics_of(q.CanvasProjector(4, 4).emit_atlas_frame(prefix="  canvas  "))
    expect = {"canvas.queue_len": 0, "canvas.total_weight": 0, "canvas.shape.rows": 4, "canvas.shape.cols": 4,
              "canvas.energy.finite_fraction": 1, "canvas.energy.mean": 0, "canvas.energy.min": 0,
              "canvas.energy.max": 0, "canvas.energy.rms": 0, "canvas.energy.l2": 0, "canvas.palette.id": 0,
              "canvas.palette.blue_magenta": 1, "canvas.palette.turbo": 0, "canvas.normalizer.has_state": 0,
              "canvas.trail.samples": 16, "canvas.trail.energy.finite_fraction": 1,
              "canvas.trail.chroma.finite_fraction": 1, "canvas.fft_db.shape.rows": 4, "canvas.fft_db.shape.cols": 16,
              "canvas.fft_db.max": -120, "canvas.fft_db.min": -120}
    for name, value in expect.items():
        assert m[name] == pytest.approx(value), name
    assert "canvas.normalizer.min" not in m and "canvas.trail.chroma.mean" not in m
    assert m["canvas.normalizer.alpha"] == pytest.approx(0.2) and m["canvas.trail.curvature_scale"] == pytest.approx(0.7615942)

    p = queued(4, 4, np.arange(16.0).reshape(4, 4).tolist())
    p.set_palette("turbo")
    m = metrics_of(p.emit_atlas_frame(prefix="cam"))
    assert m["cam.normalizer.has_state"] == 1 and m["cam.normalizer.span"] >= 0.001 - 1e-7
    assert m["cam.palette.turbo"] == 1 and m["cam.palette.id"] == 1 and m["cam.palette.blue_magenta"] == 0
    assert m["cam.trail.z.max"] <= 0.7615942 + 1e-6
    assert m["cam.trail.z.max"] == pytest.approx(m["cam.trail.energy.max"] * 0.7615942, rel=1e-6)
    with pytest.raises(ValueError, match="prefix must be non-empty"):
        p.emit_atlas_frame(prefix="   ")
    for bad in [math.inf, 1e39]:
        with pytest.raises(ValueError, match="timestamp must be finite"):
            p.emit_atlas_frame(timestamp=bad)
    assert p.emit_atlas_frame(timestamp=5.0).timestamp == 5.0
    stale = queued(2, 2, [[1, 2], [3, 4]])
    before = (stale.tensor().tolist(), stale.rgba())
    stale.emit_atlas_frame(refresh=False)
    assert (stale.tensor().tolist(), stale.rgba()) == before


def test_transformer_blend_weights_and_failures():
    with pytest.raises(ValueError, match="width and height must be positive"):
        q.CanvasTransformer(0, 3)
    assert q.CanvasTransformer(2, 2, smoothing=1.5).smoothing == pytest.approx(0.999)
    assert q.CanvasTransformer(2, 2, smoothing=-1).smoothing == 0.0
    t = q.CanvasTransformer(2, 2, smoothing=0.5)
    assert t.refresh([[2, 2], [2, 2]]) == [[2.0, 2.0], [2.0, 2.0]] and t.canvas() == [[1.0, 1.0], [1.0, 1.0]]
    t.refresh(T([[2.0, 2.0], [2.0, 2.0]]))
    assert t.canvas() == [[1.5, 1.5], [1.5, 1.5]]
    with pytest.raises(ValueError, match="expected 2 rows, received 3"):
        t.refresh([[1, 1], [1, 1], [1, 1]])
    assert t.canvas() == [[1.5, 1.5], [1.5, 1.5]]

    class Ones:
        def project(self):
            return [[1, 1], [1, 1]]

    class Boom:
        def project(self):
            raise RuntimeError("boom")

    t.reset()
    assert t.emit_zspace_patch(Ones(), weight=2.0) == [[2.0, 2.0], [2.0, 2.0]]
    assert t.canvas() == [[0.5, 0.5], [0.5, 0.5]]
    assert t.emit_zspace_patch(Ones(), weight=1.00000001) == [[1.0, 1.0], [1.0, 1.0]]
    with pytest.raises(ValueError, match="^failed to obtain projection from vision pipeline: RuntimeError: boom$"):
        t.emit_zspace_patch(Boom())
    with pytest.raises(ValueError, match="^failed to obtain projection from vision pipeline: AttributeError"):
        t.emit_zspace_patch(object())

    class Reentrant:
        def project(self):
            t.canvas()
            return [[1, 1], [1, 1]]

    with pytest.raises(ValueError, match="Already mutably borrowed"):
        t.emit_zspace_patch(Reentrant())


def test_transformer_gradients_state_and_snapshots():
    t = q.CanvasTransformer(3, 2)
    t.accumulate_hypergrad([[1, 1, 1], [1, 1, 1]])
    t.accumulate_hypergrad(T([[1.0] * 3] * 2))
    s = t.gradient_summary()
    assert s["hypergrad"] == pytest.approx({"l1": 12.0, "l2": math.sqrt(24), "linf": 2.0, "mean": 2.0})
    assert s["realgrad"] == {"l1": 0.0, "l2": 0.0, "linf": 0.0, "mean": 0.0}
    fresh = q.CanvasTransformer(3, 2).state_dict()
    assert list(fresh) == ["width", "height", "smoothing", "canvas", "hypergrad", "realgrad"]
    assert fresh["smoothing"] == 0.8500000238418579 and fresh["canvas"] == [[0.0] * 3] * 2
    t.load_state_dict({})
    assert t.hypergrad() == [[2.0] * 3] * 2
    with pytest.raises(ValueError, match="state dimensions do not match the canvas transformer"):
        t.load_state_dict({"width": 4, "height": 2})
    t.load_state_dict({"width": 4, "height": 2}, strict=False)
    assert t.state_dict()["width"] == 4 and t.hypergrad() == [[0.0] * 4] * 2
    with pytest.raises(TypeError, match="state must be a mapping with string keys"):
        t.load_state_dict([("width", 4)])
    for strict in [True, False]:
        with pytest.raises(ValueError, match="state width and height must be positive"):
            t.load_state_dict({"width": 0}, strict=strict)
    with pytest.raises(ValueError, match="expected 2 rows"):
        t.load_state_dict({"smoothing": 0.3, "canvas": [[1.0] * 4]})
    assert t.smoothing == pytest.approx(0.3)  # the step before the failure stays
    snap = t.snapshot()
    assert snap.patch is None and snap.canvas == t.canvas()
    assert repr(snap) == "CanvasSnapshot(canvas_shape=(2, 4))"
    snap.patch = [[1.0, 2.0]]
    assert snap.patch == [[1.0, 2.0]]
    snap.patch = None
    assert snap.patch is None
    with pytest.raises(AttributeError):
        del snap.patch
    with pytest.raises(TypeError, match="argument 'patch'"):
        snap.patch = "x"


@pytest.mark.parametrize("width, height", [(2**63, 2), (2**32, 2**32), (2**64 - 1, 2**64 - 1)])
def test_transformer_size_whose_area_overflows_is_refused(width, height):
    # width x height wraps around in 64 bits: the transformer would hold 0 or 1
    # values while claiming the huge size.
    with pytest.raises(MemoryError):
        q.CanvasTransformer(width, height)
    t = q.CanvasTransformer(3, 2)
    t.accumulate_realgrad([[1, 2, 3], [4, 5, 6]])
    with pytest.raises(MemoryError):
        t.load_state_dict({"width": width, "height": height}, strict=False)
    state = t.state_dict()
    assert (state["width"], state["height"]) == (3, 2)
    assert t.realgrad() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


def test_transformer_lists_beyond_memory_are_refused_before_allocation():
    # Each of the three lists of a 1 x n transformer fits in memory on its own,
    # but together they take 1.5 times the machine's memory: an over-committing
    # allocator hands all three out and the process is killed while zeroing
    # them. The child turns that kill into a failure instead of losing pytest.
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    n = physical // 8
    script = textwrap.dedent(f"""
        import quenlith as q
        try:
            q.CanvasTransformer(1, {n})
        except MemoryError:
            pass
        else:
            raise SystemExit("constructor accepted")
        t = q.CanvasTransformer(3, 2)
        t.accumulate_realgrad([[1, 2, 3], [4, 5, 6]])
        try:
            t.load_state_dict({{"width": 1, "height": {n}}}, strict=False)
        except MemoryError:
            pass
        else:
            raise SystemExit("resize accepted")
        state = t.state_dict()
        assert (state["width"], state["height"]) == (3, 2)
        assert t.realgrad() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)


def test_apply_vision_update_and_palettes():
    class Ones:
        def project(self):
            return [[1, 1], [1, 1]]

    t = q.CanvasTransformer(2, 2, smoothing=0.0)
    snap = q.apply_vision_update(Ones(), t)
    assert snap.patch is None and snap.canvas == [[1.0, 1.0], [1.0, 1.0]]
    snap = q.apply_vision_update(Ones(), t, weight=2.0, include_patch=True, hypergrad=[[1, 2], [3, 4]])
    assert snap.patch == [[2.0, 2.0], [2.0, 2.0]] and snap.hypergrad == [[1.0, 2.0], [3.0, 4.0]]
    with pytest.raises(ValueError, match="failed to obtain projection from vision pipeline: "):
        q.apply_vision_update(object(), t)
    with pytest.raises(ValueError, match="expected 2 rows"):
        q.apply_vision_update(Ones(), t, realgrad=[[1, 1]])
    with pytest.raises(TypeError):
        q.apply_vision_update(Ones(), "canvas")
    assert q.canvas_canonical_palette(" Grey ") == "grayscale"
    assert q.canvas_canonical_palette("Blue_Magenta") == "blue-magenta"
    with pytest.raises(ValueError, match="^unknown palette 'viridis'$"):
        q.canvas_canonical_palette("viridis")
    names = q.canvas_available_palettes()
    names.append("x")
    assert q.canvas_available_palettes() == ["blue-magenta", "turbo", "grayscale"]


@pytest.mark.parametrize("run", [
    lambda vision, t: t.emit_zspace_patch(vision),
    lambda vision, t: q.apply_vision_update(vision, t, include_patch=True),
], ids=["emit_zspace_patch", "apply_vision_update"])
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(2)], ids=repr)
def test_an_interrupt_in_project_passes_unchanged(run, error):
    class Interrupted:
        def project(self):
            raise error

    class Ones:
        def project(self):
            return [[1, 1], [1, 1]]

    t = q.CanvasTransformer(2, 2, smoothing=0.0)
    with pytest.raises(BaseException) as info:
        run(Interrupted(), t)
    assert info.value is error
    # The canvas is unchanged and the transformer free for the next call.
    assert t.canvas() == [[0.0, 0.0], [0.0, 0.0]]
    run(Ones(), t)
    assert t.canvas() == [[1.0, 1.0], [1.0, 1.0]]


class RaisingValue:
    """A number and a row whose conversions raise `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


@pytest.mark.parametrize("run", [
    lambda t, r: t.refresh([[1.0, r], [1.0, 1.0]]),
    lambda t, r: t.refresh([r, [1.0, 1.0]]),
    lambda t, r: t.refresh(r),
    lambda t, r: t.accumulate_hypergrad([[1.0, r], [1.0, 1.0]]),
], ids=["refresh item", "refresh row", "refresh", "accumulate_hypergrad item"])
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(2)], ids=repr)
def test_an_interrupt_while_reading_a_matrix_passes_unchanged(run, error):
    t = q.CanvasTransformer(2, 2, smoothing=0.0)
    with pytest.raises(BaseException) as info:
        run(t, RaisingValue(error))
    assert info.value is error
    assert t.canvas() == [[0.0, 0.0], [0.0, 0.0]] and t.hypergrad() == [[0.0, 0.0], [0.0, 0.0]]


def zrel_model(warp):
    eye = [[-1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0], [0, 0, 0, 1.0]]
    kw = dict(gravitational_constant=1.0, speed_of_light=1.0, internal_volume=1.0)
    if warp is not None:
        kw["warp"] = warp
    return q.assemble_zrelativity_model(eye, [[1.0]], **kw)


def test_zrelativity_heatmap():
    model = zrel_model(None)
    assert q.zrelativity_heatmap(model) == q.zrelativity_heatmap(model, "BLOCK")
    assert all(isinstance(row, list) for row in q.zrelativity_heatmap(model, "effective"))
    with pytest.raises(ValueError, match=r"^unknown ZRelativity field 'block ' \(expected block/effective/gauge/moduli/field_equation/warp\)$"):
        q.zrelativity_heatmap(model, "Block ")
    with pytest.raises(ValueError, match="^warp factor not present on model$"):
        q.zrelativity_heatmap(model, "warp")
    with pytest.raises(TypeError, match="argument 'model'"):
        q.zrelativity_heatmap("model")
    assert q.zrelativity_heatmap(zrel_model(2.0), "WARP") == [[2.0]]


@pytest.mark.parametrize("make, type_name", [
    (lambda: q.CanvasProjector(2, 2), "quenlith::vision::PyCanvasProjector"),
    (lambda: q.CanvasTransformer(2, 2), "quenlith::vision::PyCanvasTransformer"),
])
def test_thread_bound(make, type_name):
    obj = make()
    errors = []

    def use():
        try:
            obj.state_dict() if isinstance(obj, q.CanvasTransformer) else obj.palette()
        except BaseException as e:
            errors.append(str(e))

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert errors == [type_name + " is unsendable, but sent to another thread"]
