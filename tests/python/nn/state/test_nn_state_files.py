"""quenlith.nn.save_json, load_json, save_bincode and load_bincode: the file
forms byte for byte, round trips of plain state dicts and of every dispatchable
module, and the failures with their exceptions and texts."""
import math
import os
import pathlib
import struct

import pytest

import quenlith
from quenlith import Tensor
from test_nn_module_trainer import ACCEPTED, NOT_A_MODULE, every_module
from test_nn_sequential import MOVED, chain, moved

nn = quenlith.nn
FORMS = {"json": (nn.save_json, nn.load_json), "bincode": (nn.save_bincode, nn.load_bincode)}
IO = "i/o error while handling tensor data: "
SER = "serialization error while handling tensor data: "


def bits(values):
    return [struct.unpack("<I", struct.pack("<f", v))[0] for v in values]


def flat(t):
    return [v for row in t.tolist() for v in row] if t.rows and t.cols else []


def entries(state):
    """(name, shape, value bits) per entry, in the given order."""
    return [(name, (t.rows, t.cols), bits(flat(t))) for name, t in state]


def binary_entry(name, rows, cols, values):
    raw = name.encode()
    return struct.pack(f"<Q{len(raw)}sQQQ{len(values)}f", len(raw), raw, rows, cols, len(values), *values)


def test_signatures_and_keywords(tmp_path):
    for name in ["save_json", "load_json", "save_bincode", "load_bincode"]:
        fn = getattr(nn, name)
        assert fn.__text_signature__ == "(module, path)"
        assert name in nn.__all__
    path = str(tmp_path / "s")
    assert nn.save_json(module=[], path=path) is None
    assert nn.load_json(path=path, module=None) == []


def test_the_json_layout_byte_for_byte(tmp_path):
    path = tmp_path / "s.json"
    nn.save_json([("fc::weight", Tensor(1, 2, [0.5, -1.0]))], str(path))
    assert path.read_bytes() == (
        b'{\n  "parameters": {\n    "fc::weight": {\n      "rows": 1,\n      "cols": 2,\n      "data": [\n'
        b'        0.5,\n        -1.0\n      ]\n    }\n  }\n}')
    nn.save_json({}, str(path))
    assert path.read_bytes() == b'{\n  "parameters": {}\n}'
    values = [1.0, 0.1, 1e-7, 1e13, -0.0, 1e12, 123456789012.0]
    nn.save_json({"v": Tensor(1, len(values), values)}, str(path))
    lines = [line.strip().rstrip(",") for line in path.read_text().splitlines()[6:6 + len(values)]]
    assert lines == ["1.0", "0.1", "1e-7", "1e+13", "-0.0", "1000000000000.0", "123456790000.0"]


def test_the_binary_layout_and_its_size(tmp_path):
    path = tmp_path / "s.bin"
    nn.save_bincode([], str(path))
    assert path.read_bytes() == bytes(8)
    state = {"w": Tensor(2, 2, [1, 2, 3, 4]), "bias": Tensor(1, 2, [-0.5, math.inf]), "é": Tensor(1, 1, [0.25])}
    nn.save_bincode(state, str(path))
    want = struct.pack("<Q", 3) + binary_entry("bias", 1, 2, [-0.5, math.inf]) + binary_entry("w", 2, 2, [1, 2, 3, 4]) \
        + binary_entry("é", 1, 1, [0.25])
    assert path.read_bytes() == want
    assert len(want) == 8 + (32 + 4 + 8) + (32 + 1 + 16) + (32 + 2 + 4)


@pytest.mark.parametrize("form", FORMS)
def test_plain_state_dicts_round_trip_sorted_by_name(tmp_path, form):
    save, load = FORMS[form]
    path = str(tmp_path / "state")
    state = [("b", Tensor(1, 1, [1.0])), ("a", Tensor(2, 3, [0.1, -2.5, 3e-39, 1e38, -0.0, 7.0])),
             ("ab", Tensor(0, 4, [])), ("", Tensor(1, 2, [5.0, 6.0]))]
    save(state, path)
    got = load(None, path)
    assert all(isinstance(pair, tuple) and isinstance(pair[1], Tensor) for pair in got)
    assert entries(got) == entries(sorted(state, key=lambda kv: kv[0].encode()))
    # A dict of the same tensors writes the same file.
    before = pathlib.Path(path).read_bytes()
    save(dict(state), path)
    assert pathlib.Path(path).read_bytes() == before


def test_binary_entries_come_back_sorted_whatever_the_file_order(tmp_path):
    path = tmp_path / "s.bin"
    path.write_bytes(struct.pack("<Q", 3) + binary_entry("b", 1, 1, [1]) + binary_entry("a", 1, 1, [2])
                     + binary_entry("ab", 1, 1, [3]) + b"extra bytes are ignored")
    assert [name for name, _ in nn.load_bincode(None, str(path))] == ["a", "ab", "b"]


def test_binary_keeps_non_finite_values_and_json_refuses_them(tmp_path):
    state = [("w", Tensor(1, 4, [math.nan, math.inf, -math.inf, 1.0]))]
    path = tmp_path / "s"
    nn.save_bincode(state, str(path))
    assert entries(nn.load_bincode(None, str(path))) == entries(state)
    before = path.read_bytes()
    for bad in [state, [("ok", Tensor(1, 1, [1.0])), ("layer::w", Tensor(1, 2, [2.0, -math.inf]))]]:
        with pytest.raises(RuntimeError) as err:
            nn.save_json(bad, str(path))
        name = bad[-1][0]
        value = "NaN" if name == "w" else "-inf"
        assert str(err.value) == f"{SER}non-finite value {value} in `{name}` cannot be written as JSON"
        assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["s"]


def test_the_state_of_a_sequential_round_trips(tmp_path):
    seq = chain(nn.Linear("a", 3, 4), nn.Relu(), nn.Linear("b", 4, 2))
    for form, (save, load) in FORMS.items():
        path = str(tmp_path / form)
        save(seq.state_dict(), path)
        assert entries(load(None, path)) == entries(seq.state_dict())
        save(seq, path)
        assert entries(load(None, path)) == entries(seq.state_dict())


def changed(state):
    """The state with every value moved, so that a load shows."""
    return [(name, Tensor(t.rows, t.cols, [v * 0.75 + 0.125 for v in flat(t)])) for name, t in state]


@pytest.mark.parametrize("form", FORMS)
def test_every_dispatchable_class_saves_and_loads(tmp_path, form):
    save, load = FORMS[form]
    seen = set()

    def file_state(obj, name):
        path = str(tmp_path / name)
        save(obj, path)
        return load(None, path)

    for case, obj in every_module().items():
        name = case.split("-")[0]
        if name not in ACCEPTED:
            continue
        seen.add(name)
        saved = file_state(obj, case)
        if hasattr(obj, "state_dict"):
            assert entries(saved) == entries(sorted(obj.state_dict(), key=lambda kv: kv[0].encode())), case
        # A changed state loads into the module; the saved one brings it back.
        save(changed(saved), str(tmp_path / "changed"))
        assert load(obj, str(tmp_path / "changed")) is None
        assert entries(file_state(obj, "after")) == entries(changed(saved)), case
        assert load(obj, str(tmp_path / case)) is None
        assert entries(file_state(obj, "restored")) == entries(saved), case
    assert seen == set(ACCEPTED)


def test_a_stateless_layer_writes_an_empty_file_and_still_reads_it(tmp_path):
    path = tmp_path / "relu.json"
    nn.save_json(nn.Relu(), str(path))
    assert path.read_text() == '{\n  "parameters": {}\n}'
    path.write_text('{"parameters": {"anything": [1, 1, [3]]}}')
    assert nn.load_json(nn.Relu(), str(path)) is None
    path.write_text('{"parameters": ')
    with pytest.raises(RuntimeError) as err:
        nn.load_json(nn.Relu(), str(path))
    assert str(err.value) == SER + "EOF while parsing a value at line 1 column 15"
    with pytest.raises(RuntimeError) as err:
        nn.load_json(nn.Relu(), str(tmp_path / "missing"))
    assert str(err.value) == IO + "No such file or directory (os error 2)"


@pytest.mark.parametrize("form", FORMS)
def test_module_arguments_that_are_refused_touch_no_file(tmp_path, form):
    save, load = FORMS[form]
    path = str(tmp_path / "f")
    linear = nn.Linear(3, 2)
    chain(linear)
    for call in [lambda: save(linear, path), lambda: load(linear, path)]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == moved("Linear")
    for value in [MOVED["Pool2d"][0](), MOVED["ZPooling"][0](), "w", 3, object(), None]:
        with pytest.raises(TypeError) as err:
            save(value, path)
        assert str(err.value) == NOT_A_MODULE
    for value in [[], [("w", Tensor(1, 1, [1.0]))], {"w": Tensor(1, 1, [1.0])}, 3]:
        with pytest.raises(TypeError) as err:
            load(value, path)
        assert str(err.value) == NOT_A_MODULE
    assert os.listdir(tmp_path) == []
    # A container holding pooling layers saves normally.
    save(chain(MOVED["Pool2d"][0](), nn.Linear(12, 2)), path)
    assert len(load(None, path)) == 2


@pytest.mark.parametrize("form", FORMS)
def test_paths(tmp_path, form):
    save, load = FORMS[form]
    for call in [lambda: save([], tmp_path / "p"), lambda: load(None, tmp_path / "p"),
                 lambda: save(nn.Linear(2, 2), b"p"), lambda: load(nn.Linear(2, 2), pathlib.PurePath("p"))]:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value).startswith("argument 'path': ")
    nul = str(tmp_path / "a") + "\0b"
    for call in [lambda: save([], nul), lambda: load(None, nul), lambda: load(nn.Linear(2, 2), nul)]:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == IO + "file name contained an unexpected NUL byte"
    with pytest.raises(RuntimeError) as err:
        save([], str(tmp_path / "no" / "dir"))
    assert str(err.value) == IO + "No such file or directory (os error 2)"
    with pytest.raises(RuntimeError) as err:
        load(None, str(tmp_path))
    assert str(err.value) == SER + ("io error: " if form == "bincode" else "") + "Is a directory (os error 21)"
    assert os.listdir(tmp_path) == []
    # The extension plays no part.
    save([("w", Tensor(1, 1, [2.0]))], str(tmp_path / "state.bin" if form == "json" else tmp_path / "state.json"))
    assert len(os.listdir(tmp_path)) == 1


def test_decoding_failures_and_their_exceptions(tmp_path):
    path = tmp_path / "f"
    cases = [
        (b"x", RuntimeError, SER + "expected value at line 1 column 1"),
        (b"{}", RuntimeError, SER + "missing field `parameters` at line 1 column 2"),
        (b'{"parameters": {"w": [1, 2, [0.5, null]]}}', RuntimeError,
         SER + "invalid type: null, expected f32 at line 1 column 38"),
        (b'{"parameters": {}} 1', RuntimeError, SER + "trailing characters at line 1 column 20"),
        (b'{"parameters": {"w": {"rows": 2, "cols": 2, "data": [1, 2, 3]}}}', ValueError,
         "data length mismatch: expected 4, got 3"),
    ]
    for text, kind, message in cases:
        path.write_bytes(text)
        with pytest.raises(kind) as err:
            nn.load_json(None, str(path))
        assert str(err.value) == message
    good = struct.pack("<Q", 1) + binary_entry("w", 1, 2, [1.0, 2.0])
    for cut in [0, 7, 8, 20, len(good) - 1]:
        path.write_bytes(good[:cut])
        with pytest.raises(RuntimeError) as err:
            nn.load_bincode(None, str(path))
        assert str(err.value) == SER + "io error: failed to fill whole buffer"
    path.write_bytes(struct.pack("<QQ", 1, 2) + b"\xc3\x28" + struct.pack("<QQQ", 0, 0, 0))
    with pytest.raises(RuntimeError) as err:
        nn.load_bincode(None, str(path))
    assert str(err.value) == SER + "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"


def test_a_failed_load_leaves_the_module_as_it_was(tmp_path):
    linear = nn.Linear(2, 2)
    before = entries(linear.state_dict())
    names = [name for name, _ in linear.state_dict()]
    path = tmp_path / "f.json"
    # The second entry's count is wrong: nothing is loaded, not even the first.
    path.write_text('{"parameters": {"%s": [2, 2, [1, 2, 3, 4]], "%s": [1, 2, [1]]}}' % tuple(names))
    with pytest.raises(ValueError):
        nn.load_json(linear, str(path))
    assert entries(linear.state_dict()) == before
