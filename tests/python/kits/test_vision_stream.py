"""Vision kit from Python: chrono snapshots, stream frames, streamed volumes,
the frame aggregator, fractal canvases and their patches."""

import math
import threading

import pytest

import quenlith as q

T = q.Tensor
SUMMARY = dict(frames=1, duration=1.0, latest_timestamp=1.0, mean_drift=0.0, mean_abs_drift=0.0, drift_std=0.0,
               mean_energy=1.0, energy_std=0.0, mean_decay=0.0, min_energy=0.0, max_energy=1.0)


def tensor(rows, cols, value):
    return T([[float(value)] * cols for _ in range(rows)])


def snapshot(**overrides):
    values = dict(SUMMARY, **overrides)
    dt = values.pop("dt", 0.0)
    return q.ChronoSnapshot.from_values(**values, dt=dt)


def test_registration_order_and_modules():
    for name in ["ChronoSnapshot", "ZSpaceStreamFrame", "StreamedVolume", "ZSpaceStreamFrameAggregator",
                 "FractalCanvas", "InfiniteZSpacePatch"]:
        assert getattr(q, name).__module__ == "quenlith.vision"
    assert q.CanvasSnapshot.__module__ == "quenlith"
    for cls in [q.StreamedVolume, q.InfiniteZSpacePatch, q.CanvasSnapshot]:
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_chrono_snapshot_reading_and_forms():
    s = q.ChronoSnapshot(dict(SUMMARY, latest_timestamp=1.5, frames=3), dt=0.25)
    assert repr(s) == "ChronoSnapshot(timestamp=1.500000, dt=0.250000, frames=3)"
    assert list(s.to_dict()) == ["timestamp", "dt", "summary"]
    assert list(s.summary()) == list(SUMMARY)
    assert q.ChronoSnapshot(Attrs(**SUMMARY)).summary() == q.ChronoSnapshot(SUMMARY).summary()
    missing = dict(SUMMARY)
    del missing["mean_decay"]
    with pytest.raises(ValueError, match=r"^summary missing key 'mean_decay'$"):
        q.ChronoSnapshot(missing)
    both = dict(SUMMARY)
    del both["frames"], both["max_energy"]
    with pytest.raises(ValueError, match="'frames'"):
        q.ChronoSnapshot(both)
    with pytest.raises(AttributeError):
        q.ChronoSnapshot(Attrs(frames=1))
    with pytest.raises(TypeError):
        q.ChronoSnapshot(dict(SUMMARY, duration="x"))
    with pytest.raises(TypeError, match="argument 'dt'"):
        q.ChronoSnapshot(SUMMARY, dt=None)
    odd = snapshot(latest_timestamp=math.inf, dt=-2.0)
    assert odd.timestamp == 0.0 and odd.dt == 0.0 and odd.summary()["latest_timestamp"] == math.inf
    with pytest.raises((TypeError, OverflowError)):
        q.ChronoSnapshot.from_values(**dict(SUMMARY, frames=-1))
    with pytest.raises(TypeError, match="argument 'frames'"):
        q.ChronoSnapshot.from_values(**dict(SUMMARY, frames="1"))


def test_stream_frame_construction_and_forms():
    with pytest.raises(ValueError, match="z_stream_frame_slices must not be empty"):
        q.ZSpaceStreamFrame([])
    with pytest.raises(RuntimeError, match="shape mismatch"):
        q.ZSpaceStreamFrame([tensor(4, 4, 0), tensor(4, 5, 0)])
    with pytest.raises(TypeError, match="argument 'slices'"):
        q.ZSpaceStreamFrame([tensor(1, 1, 0), [1.0]])
    with pytest.raises(TypeError, match="argument 'slices'"):
        q.ZSpaceStreamFrame("slices")
    with pytest.raises(TypeError, match="argument 'atlas_frame'"):
        q.ZSpaceStreamFrame([tensor(1, 1, 0)], atlas_frame=3)
    one = q.ZSpaceStreamFrame([tensor(1, 1, 0)], atlas_frame=None)
    assert one.atlas_frame is None and repr(one).endswith("atlas=false, snapshot=false)")
    rows = [[float(r * 4 + c) for c in range(4)] for r in range(2)]
    f = q.ZSpaceStreamFrame([T(rows)] * 3)
    d = f.to_dict()
    assert list(d) == ["depth", "slice_shape", "slices", "atlas_frame", "chrono_snapshot", "profile",
                       "telemetry_report"]
    assert d["slice_shape"] == (2, 4) and d["slices"] == [rows] * 3
    assert list(d["profile"]) == ["depth", "means", "stds", "energies", "average_mean", "average_std",
                                  "average_energy", "total_energy", "max_energy", "energy_entropy"]
    assert list(d["telemetry_report"]) == ["depth", "mean_intensity", "mean_std", "mean_energy", "total_energy",
                                           "max_energy", "energy_entropy"]
    out = f.slices()[0]
    out.add_scaled_(T([[1.0] * 4] * 2), 1.0)
    assert out.tolist()[0][1] == 2.0
    assert f.slices()[0].tolist()[0][1] == 1.0  # writing to a handed-out slice never changes the frame
    atlas = q.telemetry.AtlasFrame.from_metrics({"a": 1.0}, timestamp=5.0)
    assert f.with_atlas(atlas) is None and f.atlas_frame.timestamp == 5.0
    f.with_snapshot(snapshot())
    assert repr(f) == "ZSpaceStreamFrame(depth=3, slice_shape=(2, 4), atlas=true, snapshot=true)"
    v1 = f.into_streamed_volume()
    assert f.depth == 3 and f.into_streamed_volume().to_dict() == v1.to_dict() == f.to_streamed_volume().to_dict()
    with pytest.raises(TypeError, match="argument 'frame'"):
        f.with_atlas(snapshot())


def test_streamed_volume_ingestion():
    v = q.StreamedVolume.from_frame(q.ZSpaceStreamFrame([tensor(2, 4, 0)] * 3, chrono_snapshot=snapshot()))
    assert v.depth == 3 and v.slice_shape == (2, 4)
    assert [s.tolist() for s in v.slices()] == [[[0.0] * 4] * 2] * 3
    assert v.atlas_frame is None and v.chrono_snapshot is not None
    before = v.to_dict()
    with pytest.raises(RuntimeError, match="invalid value: temporal_alpha"):
        v.ingest_frame(q.ZSpaceStreamFrame([tensor(2, 4, 2)] * 3), alpha=1.5)
    assert v.to_dict() == before
    out = v.ingest_frame(q.ZSpaceStreamFrame([tensor(2, 4, 2)] * 3), alpha=0.5)
    assert all(x == 1.0 for s in v.slices() for row in s.tolist() for x in row)
    assert out.to_dict() == v.to_dict()
    assert v.atlas_frame is None and v.chrono_snapshot is None  # the frame carried neither
    stamped = v.ingest_frame(q.ZSpaceStreamFrame([tensor(3, 4, 7)] * 2, chrono_snapshot=snapshot(latest_timestamp=4.0)))
    assert v.depth == 2 and v.slice_shape == (3, 4)  # replaced, not blended
    assert stamped.atlas_frame.timestamp == 4.0
    assert repr(v) == "StreamedVolume(depth=2, slice_shape=(3, 4), atlas=true, snapshot=true)"
    with pytest.raises(TypeError, match="argument 'alpha'"):
        v.ingest_frame(q.ZSpaceStreamFrame([tensor(1, 1, 0)]), alpha=None)
    bare = q.StreamedVolume.from_frame(q.ZSpaceStreamFrame([tensor(1, 1, 0)]))
    d = bare.to_dict()
    assert len(d) == 7 and d["atlas_frame"] is None and d["chrono_snapshot"] is None


def test_aggregator_window_lock_and_drain():
    for make in [lambda: q.ZSpaceStreamFrameAggregator(max_depth=0), lambda: q.ZSpaceStreamFrameAggregator.with_max_depth(0)]:
        with pytest.raises(ValueError, match=r"invalid tensor dimensions \(0 x 0\)"):
            make()
    a = q.ZSpaceStreamFrameAggregator()
    assert (a.len(), len(a), a.is_empty(), a.max_depth, a.slice_shape) == (0, 0, True, None, None)
    assert all(x is None for x in [a.as_frame(), a.drain_frame(), a.to_streamed_volume(), a.atlas_frame,
                                   a.chrono_snapshot, a.telemetry_report(), a.profile()])
    assert repr(a) == "ZSpaceStreamFrameAggregator(len=0, max_depth=None, slice_shape=None)"
    b = q.ZSpaceStreamFrameAggregator.with_max_depth(3)
    b.extend(q.ZSpaceStreamFrame([tensor(4, 5, 1)] * 2, chrono_snapshot=snapshot(frames=1, mean_energy=1.0)))
    b.extend(q.ZSpaceStreamFrame([tensor(4, 5, 2)] * 2, chrono_snapshot=snapshot(frames=3, mean_energy=3.0)))
    assert len(b) == 3 and repr(b) == "ZSpaceStreamFrameAggregator(len=3, max_depth=Some(3), slice_shape=Some((4, 5)))"
    pooled = b.chrono_snapshot.summary()
    assert pooled["frames"] == 4 and pooled["mean_energy"] == 2.5
    assert pooled["energy_std"] == pytest.approx(0.8660254, abs=1e-7)
    with pytest.raises(ValueError):
        b.set_max_depth(0)
    assert b.max_depth == 3
    b.clear()
    assert b.slice_shape == (4, 5)
    with pytest.raises(RuntimeError, match="shape mismatch"):
        b.extend(q.ZSpaceStreamFrame([tensor(2, 2, 0)]))
    b.extend(q.ZSpaceStreamFrame([tensor(4, 5, 0)]))
    frame = b.drain_frame()
    assert frame.depth == 1 and len(b) == 0 and b.slice_shape is None and b.max_depth == 3
    b.extend(q.ZSpaceStreamFrame([tensor(2, 2, 0)]))  # unlocked again
    with pytest.raises(TypeError, match="argument 'frame'"):
        b.extend("frame")
    with pytest.raises((TypeError, OverflowError)):
        b.prune_oldest(-1)


def test_fractal_canvas_patches():
    c = q.FractalCanvas(capacity=0, width=0, height=0)
    assert c.dimension == 2.0
    p1, p2 = c.emit_zspace_patch(), c.emit_infinite_z()
    assert (p1.density, p1.mellin_weights, p1.support, p1.zoom) == (p2.density, p2.mellin_weights, p2.support, p2.zoom)
    assert c.emit_zspace_infinite().density == p1.density
    assert 0.0 <= p1.eta_bar() <= 1.0
    c.set_dimension(math.nan)
    with pytest.raises(RuntimeError, match="invalid value: dimension"):
        c.emit_zspace_patch()
    assert c.emit_zspace_patch(dimension=3.0).dimension == 3.0
    with pytest.raises(TypeError, match="argument 'capacity'"):
        q.FractalCanvas(capacity=None)


@pytest.mark.parametrize("make, type_name", [
    (lambda: q.ZSpaceStreamFrame([tensor(1, 1, 0)]), "quenlith::vision::PyZSpaceStreamFrame"),
    (lambda: q.StreamedVolume.from_frame(q.ZSpaceStreamFrame([tensor(1, 1, 0)])), "quenlith::vision::PyStreamedVolume"),
    (lambda: q.ZSpaceStreamFrameAggregator(), "quenlith::vision::PyZSpaceStreamFrameAggregator"),
])
def test_thread_bound_classes(make, type_name):
    obj = make()
    errors = []

    def use():
        try:
            repr(obj)
        except BaseException as e:
            errors.append(str(e))

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert errors == [type_name + " is unsendable, but sent to another thread"]
