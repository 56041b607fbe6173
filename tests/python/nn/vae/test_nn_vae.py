"""The Z-space VAE classes of quenlith.nn: MellinBasis, the result records,
ZSpaceVae, ZSpaceTextVae and their checkpoint files."""
import json
import math
import os
import pathlib
import struct
import threading

import pytest

import quenlith

nn = quenlith.nn
ZSpaceVae, ZSpaceTextVae, MellinBasis = nn.ZSpaceVae, nn.ZSpaceTextVae, nn.MellinBasis


def close(a, b, tol=1e-12):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert abs(x - y) <= tol * max(1.0, abs(y)), (a, b)


def trained_vae(d=4, l=2, seed=5):
    vae = ZSpaceVae(d, l, seed=seed)
    vae.configure_optimizer(optimizer="adam")
    for i in range(3):
        vae.train_batch([[0.1 * (i + j + k) for k in range(d)] for j in range(3)], 0.05, 0.01)
    return vae


def vae_members(vae):
    """Every parameter of a VAE, read through its public passes."""
    d, l = vae.input_dim, vae.latent_dim
    rows = []
    for k in range(d):
        e = [1.0 if i == k else 0.0 for i in range(d)]
        rows.append(vae.encode(e))
    rows.append(vae.encode([0.0] * d))
    for k in range(l):
        rows.append(vae.decode([1.0 if i == k else 0.0 for i in range(l)]))
    rows.append(vae.decode([0.0] * l))
    return rows


# ---------------------------------------------------------------------------
# MellinBasis


def test_mellin_basis_construction_and_projection():
    b = MellinBasis([1.0, 2.0])
    assert b.dimension == 2 and repr(b) == "MellinBasis(dim=2)"
    assert MellinBasis([]).dimension == 0
    assert MellinBasis.constant(0, 2.0).dimension == 0
    assert MellinBasis.constant(3, 2.0).project([1, 1, 1]) == pytest.approx([3 ** -0.5] * 3)
    for dim in (0, 1):
        r = MellinBasis.ramp(dim, 0.5, 9.0)
        assert r.dimension == 1 and type(r) is MellinBasis
        # the one exponent is start: 4 ** 0.5 = 2, then the unit-norm division
        assert r.project([4.0, 3.0]) == pytest.approx([2 / math.sqrt(13), 3 / math.sqrt(13)])
    ramp = MellinBasis.ramp(3, 1.0, 3.0)
    assert ramp.dimension == 3
    # exponents 1, 2, 3 on 2: 2, 4, 8
    assert ramp.project([2, 2, 2]) == pytest.approx([v / math.sqrt(84) for v in (2, 4, 8)])
    assert MellinBasis([]).project([]) == []
    assert MellinBasis([2.0]).project([5]) == [1.0]
    assert MellinBasis([0.5]).project([5]) == [1.0]
    # signs follow the sign bit (also of -0.0); positions past the basis use 1.0
    got = MellinBasis([2.0]).project([-2.0, -0.0, 0.0])
    assert got[0] < 0 and got[1] < 0 and got[2] > 0
    assert got[0] == pytest.approx(-4 / math.sqrt(16 + 2e-18))


def test_mellin_basis_argument_errors():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        MellinBasis("ab")
    with pytest.raises(OverflowError):
        MellinBasis.ramp(-1, 0.0, 1.0)
    assert MellinBasis.constant.__text_signature__ == "(dimension, exponent)"
    assert MellinBasis.ramp.__text_signature__ == "(dimension, start, end)"
    assert MellinBasis.project.__text_signature__ == "($self, input)"
    assert MellinBasis.__text_signature__ == "(exponents)"
    # non-finite values are accepted
    assert MellinBasis([float("nan")]).dimension == 1


# ---------------------------------------------------------------------------
# Records


@pytest.mark.parametrize("cls", ["ZSpaceVaeState", "ZSpaceVaeStats", "ZSpaceVaeBatchStats"])
def test_records_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls}$"):
        getattr(nn, cls)()


def test_state_record_is_read_only_and_fresh():
    vae = ZSpaceVae(3, 2)
    state = vae.forward([1, 2, 3])
    assert repr(state) == "ZSpaceVaeState(input_dim=3, latent_dim=2)"
    for name in ("latent", "reconstruction", "mu", "logvar", "stats"):
        assert getattr(state, name) is not getattr(state, name)
        with pytest.raises(AttributeError):
            setattr(state, name, [])
    assert state.latent == state.latent
    mu = state.mu
    mu.append(9.0)
    assert state.mu == [1.0, 2.0]
    assert state.stats.target == [1.0, 2.0, 3.0]
    assert state.logvar == [-3.0, -3.0]
    # the losses as the record defines them
    stats = state.stats
    recon = sum((r - t) ** 2 for r, t in zip(state.reconstruction, [1, 2, 3])) / 3
    kl = -0.5 * sum(1 + lv - m * m - math.exp(lv) for m, lv in zip(state.mu, state.logvar))
    assert stats.recon_loss == pytest.approx(recon) and stats.kl_loss == pytest.approx(kl)
    assert stats.evidence_lower_bound == pytest.approx(-(recon + kl))
    assert repr(stats) == (f"ZSpaceVaeStats(recon_loss={stats.recon_loss:.6f}, kl_loss={stats.kl_loss:.6f}, "
                           f"elbo={stats.evidence_lower_bound:.6f})")
    # training further leaves a returned record alone
    before = state.reconstruction
    vae.train_step([1, 2, 3], 0.1)
    assert state.reconstruction == before


def test_records_of_an_empty_vae_print_nan():
    state = ZSpaceVae(0, 0).forward([])
    assert state.reconstruction == [] and state.stats.target == []
    assert math.isnan(state.stats.recon_loss)
    assert repr(state.stats).startswith("ZSpaceVaeStats(recon_loss=NaN, kl_loss=")


def test_batch_stats_fields():
    vae = ZSpaceVae(3, 2)
    batch = [[1, 2, 3], [0, 1, 0]]
    ev = vae.evaluate_batch(batch, 0.5)
    assert (ev.learning_rate, ev.gradient_l2, ev.clipped_gradient_l2, ev.update_l2) == (0.0, 0.0, 0.0, 0.0)
    assert ev.optimizer_step == 0 and ev.optimizer == "sgd" and ev.batch_size == 2 and ev.kl_weight == 0.5
    states = [vae.forward_mean(x) for x in batch]
    assert ev.recon_loss == pytest.approx(sum(s.stats.recon_loss for s in states) / 2)
    assert ev.kl_loss == pytest.approx(sum(s.stats.kl_loss for s in states) / 2)
    assert ev.evidence_lower_bound == pytest.approx(sum(s.stats.evidence_lower_bound for s in states) / 2)
    assert ev.weighted_loss == pytest.approx(ev.recon_loss + 0.5 * ev.kl_loss)
    tr = vae.train_batch(batch, 0.1, 0.5)
    assert tr.optimizer_step == 1 and tr.learning_rate == 0.1
    assert tr.gradient_l2 > 0 and tr.clipped_gradient_l2 == tr.gradient_l2 and tr.update_l2 > 0
    assert tr.update_l2 == pytest.approx(0.1 * tr.gradient_l2)
    assert repr(tr) == (f"ZSpaceVaeBatchStats(batch_size=2, recon_loss={tr.recon_loss:.6f}, "
                        f"kl_loss={tr.kl_loss:.6f}, weighted_loss={tr.weighted_loss:.6f}, optimizer=sgd)")
    vae.configure_optimizer(grad_clip=1e-3)
    clipped = vae.train_batch(batch, 0.1)
    assert clipped.clipped_gradient_l2 == pytest.approx(1e-3) and clipped.gradient_l2 > 1e-3


def test_vectors_from_batch_checks():
    vae = ZSpaceVae(3, 2)
    cases = [
        ([], "batch cannot be empty"),
        ([[1, 2, 3], [1, 2], [1]], r"batch\[1\] length mismatch \(expected 3, got 2\)"),
        ([[1, 2]], r"batch\[0\] length mismatch \(expected 3, got 2\)"),
    ]
    for batch, message in cases:
        for call in (lambda: vae.train_batch(batch, 0.1), lambda: vae.evaluate_batch(batch)):
            with pytest.raises(ValueError, match=message):
                call()
    assert vae.optimizer_step == 0
    assert ZSpaceVae(0, 1).evaluate_batch([[], []]).batch_size == 2
    assert vae.evaluate_batch([[1, 2, 3]]).batch_size == 1


# ---------------------------------------------------------------------------
# ZSpaceVae


def test_new_vae_encodes_and_decodes():
    vae = ZSpaceVae(3, 2)
    assert vae.encode([1, 2, 3]) == ([1.0, 2.0], [-3.0, -3.0])
    assert vae.decode([1, 2]) == [1.0, 2.0, 0.0]
    assert repr(ZSpaceVae(4, 2)) == "ZSpaceVae(input_dim=4, latent_dim=2)"
    assert (vae.input_dim, vae.latent_dim, vae.optimizer, vae.optimizer_step) == (3, 2, "sgd", 0)
    assert ZSpaceVae(0, 0).encode([]) == ([], [])
    assert vae.mean_latent([0.5, 1]) == [0.5, 1.0]
    mu, lv = ZSpaceVae(2, 2).encode_with_mellin([3, 4], MellinBasis([]))
    close(mu, [0.6, 0.8])
    assert lv == [-3.0, -3.0]
    close(ZSpaceVae(2, 2).decode_with_mellin([3, 4], MellinBasis([1.0])), [0.6, 0.8])
    close(ZSpaceVae(2, 2).decode_with_mellin([3, 4], MellinBasis([1.0] * 7)), [0.6, 0.8])


def test_vae_signatures_and_defaults():
    assert ZSpaceVae.__text_signature__ == "(input_dim, latent_dim, seed=42)"
    assert ZSpaceVae.load.__text_signature__ == "(path)"
    assert ZSpaceVae.save.__text_signature__ == "($self, path)"
    assert ZSpaceVae.configure_optimizer.__text_signature__ == (
        '($self, *, optimizer="sgd", beta1=0.9, beta2=0.999, epsilon=0.00000001, rms_decay=0.99, grad_clip=None)')
    # seed 42 by default
    a, b = ZSpaceVae(3, 2), ZSpaceVae(3, 2, seed=42)
    assert a.forward([1, 2, 3]).latent == b.forward([1, 2, 3]).latent
    with pytest.raises(TypeError):
        ZSpaceVae(3, 2, seed=None)
    with pytest.raises(TypeError):
        ZSpaceVae(3, 2).train_step([1, 2, 3], 0.1, None)
    with pytest.raises(TypeError):
        ZSpaceVae(3, 2).configure_optimizer("adam")
    with pytest.raises(OverflowError):
        ZSpaceVae(-1, 2)


def test_vae_length_checks():
    vae = ZSpaceVae(4, 2)
    cases = [
        (lambda: vae.encode([1, 2, 3]), r"input length mismatch \(expected 4, got 3\)"),
        (lambda: vae.forward([1]), r"input length mismatch \(expected 4, got 1\)"),
        (lambda: vae.forward_mean([]), r"input length mismatch \(expected 4, got 0\)"),
        (lambda: vae.train_step([1, 2, 3, 4, 5], 0.1), r"input length mismatch \(expected 4, got 5\)"),
        (lambda: vae.encode_with_mellin([1], MellinBasis([])), r"input length mismatch \(expected 4, got 1\)"),
        (lambda: vae.decode([1]), r"latent length mismatch \(expected 2, got 1\)"),
        (lambda: vae.decode_with_mellin([1, 2, 3], MellinBasis([])), r"latent length mismatch \(expected 2, got 3\)"),
        (lambda: vae.mean_latent([0.0]), r"latent length mismatch \(expected 2, got 1\)"),
        (lambda: vae.sample_latent([0, 0], [0]), r"latent length mismatch \(expected 2, got mu=2, logvar=1\)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        vae.encode("abcd")
    with pytest.raises(TypeError):
        vae.encode_with_mellin([1, 2, 3, 4], [1.0])
    with pytest.raises(TypeError):
        vae.refine_decoder(object(), 0.1)
    # nothing drew from the generator
    assert vae.forward([1, 2, 3, 4]).latent == ZSpaceVae(4, 2).forward([1, 2, 3, 4]).latent


def test_optimizer_configuration():
    vae = ZSpaceVae(3, 2)
    for name, kind in ((" ADAM ", "adam"), ("Rms-Prop", "rmsprop"), ("rms_prop", "rmsprop"), ("RMSPROP", "rmsprop"),
                       ("sgd", "sgd")):
        vae.configure_optimizer(optimizer=name)
        assert vae.optimizer == kind
    refused = [
        (dict(optimizer="lion"), "zspace_vae_optimizer"),
        (dict(beta1=1.0), "zspace_vae_adam_beta1"),
        (dict(beta1=1.0, beta2=-1.0), "zspace_vae_adam_beta1"),
        (dict(beta2=float("nan")), "zspace_vae_adam_beta2"),
        (dict(epsilon=0.0), "zspace_vae_optimizer_epsilon"),
        (dict(rms_decay=1.0), "zspace_vae_rms_decay"),
        (dict(grad_clip=0.0), "zspace_vae_grad_clip"),
        (dict(optimizer="adam", grad_clip=float("inf")), "zspace_vae_grad_clip"),
    ]
    vae.configure_optimizer(optimizer="adam")
    vae.train_step([1, 2, 3], 0.1)
    for kwargs, label in refused:
        with pytest.raises(RuntimeError, match=f"^invalid value: {label}$"):
            vae.configure_optimizer(**kwargs)
        assert vae.optimizer == "adam" and vae.optimizer_step == 1
    vae.configure_optimizer(grad_clip=None)
    assert vae.optimizer == "sgd" and vae.optimizer_step == 0
    vae.train_step([1, 2, 3], 0.1)
    vae.train_step([1, 2, 3], 0.1)
    assert vae.optimizer_step == 2
    vae.reset_optimizer()
    assert vae.optimizer_step == 0 and vae.optimizer == "sgd"


def test_training_checks_leave_the_vae_unchanged():
    vae = ZSpaceVae(3, 2)
    before = vae_members(vae)
    cases = [
        (lambda: vae.train_step([1, 2, 3], 0.0), RuntimeError, "learning rate"),
        (lambda: vae.train_step([1, 2, 3], 0.1, -1.0), RuntimeError, "^invalid value: zspace_vae_kl_weight$"),
        (lambda: vae.train_step([1, float("nan"), 3], 0.1), RuntimeError, "zspace_vae_input"),
        (lambda: vae.train_step([1, 2, 3], float("inf")), RuntimeError, "zspace_vae_learning_rate"),
        (lambda: vae.train_batch([[1, 2, 3], [float("inf"), 0, 0]], 0.1), RuntimeError, "zspace_vae_input"),
        (lambda: vae.evaluate_batch([[1, 2, 3]], float("nan")), RuntimeError, "zspace_vae_kl_weight"),
        (lambda: vae.forward_mean([float("nan"), 0, 0]), RuntimeError, "zspace_vae_input"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert vae.optimizer_step == 0 and vae_members(vae) == before
    assert vae.forward([1, 2, 3]).latent == ZSpaceVae(3, 2).forward([1, 2, 3]).latent
    # forward, encode, decode check no values
    assert math.isnan(vae.encode([float("nan"), 0, 0])[0][0])


def test_generator_advances_only_where_it_draws():
    x = [1.0, 2.0, 3.0]
    ref = ZSpaceVae(3, 2, seed=9)
    first = ref.forward(x).latent
    second = ref.forward(x).latent
    assert first != second
    quiet = [
        lambda v: v.forward_mean(x),
        lambda v: v.encode(x),
        lambda v: v.decode([1, 2]),
        lambda v: v.mean_latent([1, 2]),
        lambda v: v.evaluate_batch([x]),
        lambda v: v.encode_with_mellin(x, MellinBasis([])),
        lambda v: v.decode_with_mellin([1, 2], MellinBasis([])),
    ]
    for call in quiet:
        v = ZSpaceVae(3, 2, seed=9)
        call(v)
        call(v)
        assert v.forward(x).latent == first
    # training runs the mean pass (z = mu): it draws nothing, though the
    # parameters move a little
    for call in (lambda v: v.train_step(x, 1e-9), lambda v: v.train_batch([x], 1e-9)):
        v = ZSpaceVae(3, 2, seed=9)
        call(v)
        assert v.forward(x).latent == pytest.approx(first)
    drawing = [
        lambda v: v.forward(x),
        lambda v: v.sample_latent([0, 0], [0, 0]),
    ]
    for call in drawing:
        v = ZSpaceVae(3, 2, seed=9)
        call(v)
        assert v.forward(x).latent == second
    m = ZSpaceVae(3, 2)
    assert m.forward_mean(x).latent == m.forward_mean(x).latent == m.forward_mean(x).mu


def test_refine_decoder():
    vae = ZSpaceVae(3, 2)
    state = vae.forward_mean([1, 2, 5])
    before = vae.decode([1, 1])
    vae.refine_decoder(state, 0.05)
    after = vae.decode([1, 1])
    assert after != before
    # moved towards the target: the third output was 0 and the target is 5
    assert after[2] > before[2]
    other = ZSpaceVae(4, 2).forward_mean([1, 2, 3, 4])
    snapshot = vae_members(vae)
    with pytest.raises(ValueError, match=r"^state length mismatch \(expected reconstruction 3 and latent 2, "
                                         r"got 4 and 2\)$"):
        vae.refine_decoder(other, 0.1)
    with pytest.raises(ValueError, match=r"got 3 and 3\)$"):
        vae.refine_decoder(ZSpaceVae(3, 3).forward_mean([1, 2, 3]), 0.1)
    assert vae_members(vae) == snapshot
    # infinite rates clamp to the bounds; a NaN rate is refused and the decoder keeps its values
    with pytest.raises(RuntimeError, match="zspace_vae_learning_rate"):
        vae.refine_decoder(vae.forward_mean([1, 2, 5]), float("nan"))
    assert vae_members(vae) == snapshot
    for rate in (float("inf"), float("-inf")):
        vae.refine_decoder(vae.forward_mean([1, 2, 5]), rate)
    assert all(math.isfinite(v) for v in vae.decode([1, 1]))


def test_sizes_that_cannot_be_allocated_raise_memory_error():
    with pytest.raises(MemoryError):
        ZSpaceVae(2 ** 40, 2 ** 30)
    with pytest.raises(MemoryError):
        ZSpaceVae(2 ** 64 - 1, 2)
    with pytest.raises(MemoryError):
        ZSpaceTextVae(2 ** 40, 4)


def test_other_thread_is_refused():
    vae = ZSpaceVae(3, 2)
    objects = [(vae, "PyZSpaceVae", lambda o: o.input_dim), (MellinBasis([]), "PyMellinBasis", lambda o: o.dimension),
               (vae.forward([1, 2, 3]), "PyZSpaceVaeState", lambda o: o.mu),
               (vae.forward([1, 2, 3]).stats, "PyZSpaceVaeStats", lambda o: o.kl_loss),
               (vae.evaluate_batch([[1, 2, 3]]), "PyZSpaceVaeBatchStats", lambda o: o.kl_loss),
               (ZSpaceTextVae(2, 1), "PyZSpaceTextVae", lambda o: o.window_chars)]
    errors = []

    def run():
        for obj, name, read in objects:
            try:
                read(obj)
            except RuntimeError as e:
                errors.append((name, str(e)))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert errors == [(name, f"quenlith::nn::{name} is unsendable, but sent to another thread")
                      for _, name, _ in objects]


# ---------------------------------------------------------------------------
# Checkpoint files

JSON_PATHS = ["ckpt.json", "ckpt.JSON", "dir/v.Json", "dir/x.jSoN"]
BINARY_PATHS = ["ckpt", "ckpt.bin", "ckpt.json.bak", "ckpt.jsonl", ".json", "ckpt.json/x", "ckpt.jso"]


@pytest.mark.parametrize("name", JSON_PATHS + BINARY_PATHS)
def test_path_chooses_the_form(tmp_path, name):
    path = tmp_path / name
    vae = ZSpaceVae(4, 2, seed=3)
    vae.save(str(path))
    data = path.read_bytes()
    if name in JSON_PATHS:
        assert data.startswith(b'{\n  "version": 1,\n  "input_dim": 4,') and not data.endswith(b"\n")
        assert json.loads(data)["seed"] == 3
    else:
        assert len(data) == 332
        assert struct.unpack_from("<IQQQ", data) == (1, 4, 2, 8)
        assert struct.unpack_from("<Q", data, len(data) - 8) == (3,)
    assert vae_members(ZSpaceVae.load(str(path))) == vae_members(vae)


def test_saves_create_parents_and_exact_binary_sizes(tmp_path, monkeypatch):
    target = tmp_path / "runs" / "a" / "b" / "vae.json"
    ZSpaceVae(4, 2).save(str(target))
    assert target.is_file() and (tmp_path / "runs" / "a").is_dir()
    monkeypatch.chdir(tmp_path)
    assert ZSpaceVae(4, 2).save("vae.bin") is None
    assert os.path.getsize("vae.bin") == 332
    ZSpaceTextVae(2, 2).save("text.bin")
    assert os.path.getsize("text.bin") == 352
    ZSpaceVae(3, 5).save("other")
    assert os.path.getsize("other") == 76 + 8 * (15 + 15 + 15 + 5 + 5 + 3)
    # no temporary file is left beside the targets
    assert sorted(os.listdir(".")) == ["other", "runs", "text.bin", "vae.bin"]


@pytest.mark.parametrize("suffix", ["json", "bin"])
def test_round_trips_restore_every_member(tmp_path, suffix):
    vae = trained_vae(5, 3, seed=77)
    path = str(tmp_path / f"vae.{suffix}")
    vae.save(path)
    back = ZSpaceVae.load(path)
    assert (back.input_dim, back.latent_dim, back.optimizer, back.optimizer_step) == (5, 3, "sgd", 0)
    assert vae_members(back) == vae_members(vae)
    # the seed was stored: a fresh generator from it
    x = [0.3] * 5
    assert back.forward(x).latent == ZSpaceVae.load(path).forward(x).latent
    text = ZSpaceTextVae(3, 2, curvature=-0.1, temperature=0.7, seed=11)
    text.train_text_batch(["abc", "déf"], 0.05)
    tpath = str(tmp_path / f"text.{suffix}")
    text.save(tpath)
    tback = ZSpaceTextVae.load(tpath)
    assert (tback.window_chars, tback.input_dim, tback.latent_dim) == (3, 6, 2)
    assert tback.curvature == text.curvature == pytest.approx(-0.1, rel=1e-7)
    assert tback.temperature == text.temperature
    assert tback.encode_text("xyz") == text.encode_text("xyz")
    assert tback.forward_mean_text("abc").reconstruction == text.forward_mean_text("abc").reconstruction


def test_seed_is_restored(tmp_path):
    path = str(tmp_path / "s.bin")
    ZSpaceVae(3, 2, seed=1234).save(path)
    x = [1.0, 2.0, 3.0]
    assert ZSpaceVae.load(path).forward(x).latent == ZSpaceVae(3, 2, seed=1234).forward(x).latent


def json_text(path):
    return pathlib.Path(path).read_text()


def test_json_reader_failures_with_positions(tmp_path):
    src = tmp_path / "good.json"
    ZSpaceVae(2, 1).save(str(src))
    good = json.loads(src.read_text())
    lines = src.read_text().count("\n") + 1

    def write(name, text):
        p = tmp_path / name
        p.write_text(text)
        return str(p)

    reordered = dict(reversed(list(good.items())))
    reordered["extra"] = [[{"deep": None}]]
    assert ZSpaceVae.load(write("reordered.json", json.dumps(reordered))).input_dim == 2
    assert ZSpaceVae.load(write("positional.json", json.dumps(list(good.values())))).latent_dim == 1
    missing = {k: v for k, v in good.items() if k != "seed"}
    missing_text = json.dumps(missing)
    cases = [
        ("empty.json", "", "EOF while parsing a value at line 1 column 0"),
        ("trailing.json", src.read_text() + "x", f"trailing characters at line {lines} column 2"),
        ("missing.json", missing_text, f"missing field `seed` at line 1 column {len(missing_text)}"),
        ("dup.json", '{"version": 1, "version": 1}', "duplicate field `version` at line 1 column 24"),
        ("short.json", "[1, 2, 2]",
         "invalid length 3, expected struct ZSpaceVaeCheckpoint with 10 elements at line 1 column 9"),
        ("string.json", '"x"', 'invalid type: string "x", expected struct ZSpaceVaeCheckpoint at line 1 column 3'),
        ("version.json", '{"version": -1}', "invalid value: integer `-1`, expected u32 at line 1 column 14"),
        ("frac.json", '{"input_dim": 1.5}', "invalid type: floating point `1.5`, expected usize at line 1 column 17"),
        ("seq.json", '{"encoder_mu": 3}', "invalid type: integer `3`, expected a sequence at line 1 column 16"),
        ("null.json", '{"decoder": [1.0, null]}', "invalid type: null, expected f64 at line 1 column 22"),
        ("deep.json", '{"x": ' + "[" * 127 + "]" * 127 + "}", "recursion limit exceeded at line 1 column 133"),
    ]
    for name, text, message in cases:
        with pytest.raises(RuntimeError) as info:
            ZSpaceVae.load(write(name, text))
        assert str(info.value) == "serialization error while handling tensor data: " + message, name
    with pytest.raises(RuntimeError, match="^serialization error while handling tensor data: "
                                           "unsupported ZSpaceVae checkpoint version 2$"):
        ZSpaceVae.load(write("v2.json", json.dumps({**good, "version": 2})))
    with pytest.raises(ValueError):
        ZSpaceVae.load(write("len.json", json.dumps({**good, "bias_decoder": [0.0]})))
    text_cases = [
        ("t_short.json", "[1, 2]",
         "invalid length 2, expected struct ZSpaceTextVaeCheckpoint with 5 elements at line 1 column 6"),
        ("t_curv.json", '{"curvature": null}', "invalid type: null, expected f32 at line 1 column 18"),
    ]
    for name, text, message in text_cases:
        with pytest.raises(RuntimeError) as info:
            ZSpaceTextVae.load(write(name, text))
        assert str(info.value) == "serialization error while handling tensor data: " + message


def test_binary_reader_failures(tmp_path):
    src = tmp_path / "good.bin"
    ZSpaceVae(2, 1, seed=6).save(str(src))
    data = src.read_bytes()
    for cut in (0, 3, 4, 19, 28, len(data) - 1):
        p = tmp_path / f"cut{cut}"
        p.write_bytes(data[:cut])
        with pytest.raises(RuntimeError, match="^serialization error while handling tensor data: "
                                               "io error: unexpected end of file$"):
            ZSpaceVae.load(str(p))
    # a huge count is trusted only as far as the bytes go
    p = tmp_path / "huge"
    p.write_bytes(data[:20] + struct.pack("<Q", 2 ** 61) + data[28:])
    with pytest.raises(RuntimeError, match="unexpected end of file"):
        ZSpaceVae.load(str(p))
    p = tmp_path / "tail"
    p.write_bytes(data + b"extra")
    assert vae_members(ZSpaceVae.load(str(p))) == vae_members(ZSpaceVae.load(str(src)))


def test_checkpoint_file_errors_and_refused_saves(tmp_path):
    with pytest.raises(RuntimeError, match=r"^i/o error while handling tensor data: .*\(os error 2\)$"):
        ZSpaceVae.load(str(tmp_path / "missing.bin"))
    with pytest.raises(RuntimeError, match=r"i/o error while handling tensor data: .*\(os error 21\)$"):
        ZSpaceVae.load(str(tmp_path))
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError, match="i/o error while handling tensor data"):
        ZSpaceVae(2, 1).save(str(tmp_path / "file" / "sub" / "v.bin"))
    # a name ending in a slash is no file: the save fails without leaving a
    # directory of that name, so the name saves as a file afterwards
    for name, parent in (("slash.json/", "."), ("runs/a/slash.bin//", "runs/a")):
        with pytest.raises(RuntimeError, match="i/o error while handling tensor data"):
            ZSpaceVae(2, 1).save(f"{tmp_path}/{name}")
        stem = name.rstrip("/")
        assert not (tmp_path / stem).exists()
        assert (tmp_path / parent).is_dir()
        ZSpaceVae(2, 1).save(str(tmp_path / stem))
        assert ZSpaceVae.load(str(tmp_path / stem)).input_dim == 2
    with pytest.raises(TypeError):
        ZSpaceVae(2, 1).save(tmp_path / "v.bin")
    with pytest.raises(TypeError):
        ZSpaceVae.load(pathlib.Path(tmp_path / "v.bin"))
    with pytest.raises(TypeError):
        ZSpaceTextVae.load(pathlib.Path(tmp_path / "v.bin"))
    # a NUL byte in the name neither reads nor writes the file named by the
    # part before it
    ZSpaceVae(2, 1).save(str(tmp_path / "v.bin"))
    ZSpaceTextVae(2, 1).save(str(tmp_path / "t.json"))
    before = sorted(os.listdir(tmp_path))
    nul = "i/o error while handling tensor data: file name contained an unexpected NUL byte"
    for call in (lambda: ZSpaceVae.load(str(tmp_path / "v.bin") + "\0x"),
                 lambda: ZSpaceTextVae.load(str(tmp_path / "t.json") + "\0x"),
                 lambda: ZSpaceVae(3, 1).save(str(tmp_path / "v.bin") + "\0x"),
                 lambda: ZSpaceVae(3, 1).save(str(tmp_path / "new.bin") + "\0x"),
                 lambda: ZSpaceTextVae(3, 1).save(str(tmp_path / "sub") + "\0/t.json")):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == nul
    assert sorted(os.listdir(tmp_path)) == before
    assert ZSpaceVae.load(str(tmp_path / "v.bin")).input_dim == 2
    # saves that could not be loaded back touch no file
    for name in ("zero.bin", "zero.json", "deep/zero.bin"):
        with pytest.raises(RuntimeError, match="^invalid value: zspace_vae_checkpoint_dims$"):
            ZSpaceVae(0, 0).save(str(tmp_path / name))
        assert not (tmp_path / name).exists()
    assert not (tmp_path / "deep").exists()
    vae = ZSpaceVae(2, 1)
    vae.train_step([1.0, 1.0], 0.1)
    keep = tmp_path / "keep.json"
    vae.save(str(keep))
    kept = keep.read_bytes()
    vae.refine_decoder(vae.forward_mean([1.0, 1.0]), 0.05)
    broken = ZSpaceVae(2, 1)
    broken.train_step([1e308, 1e308], 0.1)  # overflows the weights
    assert any(math.isnan(v) or math.isinf(v) for row in vae_members(broken) for v in
               (row if isinstance(row, list) else row[0] + row[1]))
    with pytest.raises(RuntimeError, match="^serialization error while handling tensor data: non-finite value"):
        broken.save(str(keep))
    assert keep.read_bytes() == kept
    # the binary form keeps the values bit for bit
    bpath = str(tmp_path / "broken.bin")
    broken.save(bpath)
    assert repr(vae_members(ZSpaceVae.load(bpath))) == repr(vae_members(broken))


def test_text_checkpoint_checks(tmp_path):
    src = tmp_path / "t.json"
    ZSpaceTextVae(2, 1).save(str(src))
    good = json.loads(src.read_text())
    cases = [
        ({"version": 3}, RuntimeError,
         "serialization error while handling tensor data: unsupported ZSpaceTextVae checkpoint version 3"),
        ({"window_chars": 0}, RuntimeError, "invalid value: zspace_text_vae_checkpoint_window_chars"),
        ({"window_chars": 2 ** 63}, RuntimeError, "invalid value: zspace_text_vae_checkpoint_input_dim_overflow"),
        ({"curvature": 0.5}, RuntimeError, "hyperbolic operations require negative curvature; received 0.5"),
        ({"temperature": 0}, RuntimeError, "language wave encoder temperature must be positive, got 0"),
        ({"window_chars": 3}, ValueError, r"invalid tensor dimensions (4 x 6)"),
    ]
    for change, error, message in cases:
        p = tmp_path / "c.json"
        p.write_text(json.dumps({**good, **change}))
        with pytest.raises(error) as info:
            ZSpaceTextVae.load(str(p))
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# ZSpaceTextVae


def test_text_vae_construction():
    t = ZSpaceTextVae(16, 4)
    assert (t.window_chars, t.input_dim, t.latent_dim, t.curvature, t.temperature, t.optimizer) == (
        16, 32, 4, -1.0, 1.0, "sgd")
    assert repr(t) == "ZSpaceTextVae(window_chars=16, input_dim=32, latent_dim=4)"
    assert ZSpaceTextVae.__text_signature__ == "(window_chars, latent_dim, *, curvature=..., temperature=1.0, seed=42)"
    assert ZSpaceTextVae.train_text.__text_signature__ == "($self, text, learning_rate, kl_weight=0.001)"
    assert ZSpaceTextVae.evaluate_text_batch_with_mellin.__text_signature__ == (
        "($self, texts, basis, kl_weight=0.001)")
    assert ZSpaceTextVae(2, 1, curvature=-0.1).curvature == -0.10000000149011612
    with pytest.raises(TypeError):
        ZSpaceTextVae(16, 4, 0.0)
    for kwargs in (dict(curvature=None), dict(temperature=None), dict(seed=None)):
        with pytest.raises(TypeError):
            ZSpaceTextVae(16, 4, **kwargs)
    ordered = [
        ((0, 4), {}, "invalid value: zspace_text_vae_window_chars"),
        ((0, 0), dict(curvature=1.0), "invalid value: zspace_text_vae_window_chars"),
        ((4, 0), dict(curvature=1.0), "invalid value: zspace_text_vae_latent_dim"),
        ((4, 1), dict(curvature=0.0, temperature=0.0), "hyperbolic operations require negative curvature; received 0"),
        ((4, 1), dict(temperature=-2.0), "language wave encoder temperature must be positive, got -2"),
        ((2 ** 63, 1), dict(temperature=-2.0), "language wave encoder temperature must be positive, got -2"),
        ((2 ** 63, 1), {}, "invalid value: zspace_text_vae_input_dim_overflow"),
    ]
    for args, kwargs, message in ordered:
        with pytest.raises(RuntimeError) as info:
            ZSpaceTextVae(*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(OverflowError):
        ZSpaceTextVae(-1, 4)


def test_text_window_by_code_points():
    t = ZSpaceTextVae(4, 2)
    assert t.encode_text("") == t.encode_text("    ")
    assert t.encode_text("ab") == t.encode_text("ab  ")
    for text in ("abcdefgh", "héllo wörld", "日本語のテキスト", "a😀b😀c"):
        assert t.encode_text(text) == t.encode_text(text[:4])
        assert len(t.encode_text(text)) == 8
    assert t.encode_text("日本") != t.encode_text("日本語")
    assert t.encode_text("abcd") != t.encode_text("abce")


def test_text_vae_mellin_and_encoded_checks():
    t = ZSpaceTextVae(16, 4)
    basis = MellinBasis.constant(32, 1.0)
    close(t.encode_text_with_mellin("hello", basis), basis.project(t.encode_text("hello")))
    wrong = MellinBasis.constant(33, 1.0)
    for call in (lambda: t.encode_text_with_mellin("x", wrong), lambda: t.forward_text_with_mellin("x", wrong),
                 lambda: t.forward_mean_text_with_mellin("x", wrong),
                 lambda: t.train_text_with_mellin("x", wrong, 0.1),
                 lambda: t.train_text_batch_with_mellin(["x"], wrong, 0.1),
                 lambda: t.evaluate_text_batch_with_mellin(["x"], wrong)):
        with pytest.raises(ValueError, match=r"^invalid tensor dimensions \(33 x 32\)$"):
            call()
    cases = [
        (lambda: t.forward_encoded([0.0] * 31), r"^encoded length mismatch \(expected 32, got 31\)$"),
        (lambda: t.forward_mean_encoded([0.0] * 33), r"^encoded length mismatch \(expected 32, got 33\)$"),
        (lambda: t.train_encoded([], 0.1), r"^encoded length mismatch \(expected 32, got 0\)$"),
        (lambda: t.train_encoded_batch([], 0.01), "^encoded cannot be empty$"),
        (lambda: t.evaluate_encoded_batch([]), "^encoded cannot be empty$"),
        (lambda: t.train_encoded_batch([[0.0] * 32, [0.0] * 31], 0.01),
         r"^encoded\[1\] length mismatch \(expected 32, got 31\)$"),
        (lambda: t.train_text_batch([], 0.01), "^zspace_vae_train_batch must not be empty for this computation$"),
        (lambda: t.evaluate_text_batch([]), "^zspace_vae_evaluate_batch must not be empty for this computation$"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    for call in (lambda: t.train_text_batch("abc", 0.1), lambda: t.train_encoded_batch("abc", 0.1),
                 lambda: t.forward_encoded("abc"), lambda: t.train_text_batch(["a", 3], 0.1),
                 lambda: t.forward_text(3), lambda: t.train_text("a", 0.1, None)):
        with pytest.raises(TypeError):
            call()
    assert t.evaluate_encoded_batch([[0.0] * 32]).learning_rate == 0.0
    assert t.optimizer == "sgd"


def test_text_vae_passes_match_the_inner_vae():
    t = ZSpaceTextVae(3, 2, seed=8)
    v = ZSpaceVae(6, 2, seed=8)
    texts = ["abc", "xyzzy", ""]
    enc = [t.encode_text(s) for s in texts]
    assert t.forward_mean_text("abc").reconstruction == v.forward_mean(enc[0]).reconstruction
    assert t.forward_text("abc").latent == v.forward(enc[0]).latent
    assert t.forward_encoded(enc[1]).latent == v.forward(enc[1]).latent
    a = t.train_text_batch(texts, 0.05)
    b = v.train_batch(enc, 0.05)
    assert (a.recon_loss, a.kl_loss, a.gradient_l2, a.optimizer_step) == (
        b.recon_loss, b.kl_loss, b.gradient_l2, b.optimizer_step)
    assert t.train_text("xyz", 0.05, 0.1).stats.target == v.train_step(t.encode_text("xyz"), 0.05, 0.1).stats.target
    basis = MellinBasis.ramp(6, 0.5, 1.5)
    projected = [basis.project(e) for e in enc]
    ev_t = t.evaluate_text_batch_with_mellin(texts, basis, 0.2)
    ev_v = v.evaluate_batch(projected, 0.2)
    assert ev_t.weighted_loss == ev_v.weighted_loss
    assert t.evaluate_encoded_batch(enc).recon_loss == v.evaluate_batch(enc).recon_loss
    assert t.forward_mean_text("abc").reconstruction == t.forward_mean_text("abc").reconstruction
    state = t.forward_mean_text_with_mellin("abc", basis)
    t.refine_decoder(state, 0.1)
    v.refine_decoder(state, 0.1)
    assert t.forward_mean_encoded(enc[0]).reconstruction == v.forward_mean(enc[0]).reconstruction
    with pytest.raises(ValueError, match="state length mismatch"):
        t.refine_decoder(ZSpaceVae(2, 2).forward_mean([1, 2]), 0.1)
    t.configure_optimizer(optimizer="Adam")
    assert t.optimizer == "adam"
    with pytest.raises(RuntimeError, match="^invalid value: zspace_vae_optimizer$"):
        t.configure_optimizer(optimizer="nope")
    t.reset_optimizer()
    assert t.optimizer == "adam"


def test_top_level_names():
    for name in ("MellinBasis", "ZSpaceVae", "ZSpaceVaeBatchStats", "ZSpaceTextVae"):
        assert getattr(quenlith, name) is getattr(nn, name)
        assert name in nn.__all__
    for name in ("ZSpaceVaeState", "ZSpaceVaeStats"):
        assert name in nn.__all__
