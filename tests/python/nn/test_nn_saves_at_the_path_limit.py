"""Whole-file saves to a path up to the system's limit of 4095 bytes write and
replace like saves to a short path, though the temporary beside the target
has a longer full path; a path of one byte more is the system's refusal and
leaves nothing."""
import errno
import os

import pytest

import quenlith
from quenlith import Tensor, plugin


nn = quenlith.nn


def traced():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    rec = s.install_trace_recorder()
    s.forward(Tensor(4, 16, [float(i % 7) for i in range(64)]))
    return rec


def recorded_event():
    rec = plugin.PluginEventRecorder()
    plugin.publish("test_saves_at_the_path_limit")
    return rec


SAVES = {
    "save_json": lambda path: nn.save_json({"w": Tensor(1, 2, [0.5, -1.0])}, path),
    "save_bincode": lambda path: nn.save_bincode({"w": Tensor(1, 2, [0.5, -1.0])}, path),
    "vae": lambda path: nn.ZSpaceVae(3, 2).save(path),
    "text vae": lambda path: nn.ZSpaceTextVae(3, 2).save(path),
    "event recorder": lambda path: recorded_event().write_jsonl(path),
    "trace recorder": lambda path: traced().write_jsonl(path),
}


def directory_of_length(root, length):
    """A directory below `root` whose path is `length` bytes long, of
    components of at most 200 bytes (a last one of one byte at least)."""
    path = str(root)
    while len(path) < length:
        left = length - len(path)
        path += "/" + "d" * (left - 1 if left <= 201 else min(200, left - 3))
    os.makedirs(path)
    return path


@pytest.mark.parametrize("which", SAVES)
@pytest.mark.parametrize("name_length", [1, 12])
def test_a_path_of_the_longest_length_is_saved_and_replaced(which, name_length, tmp_path):
    parent = directory_of_length(tmp_path, 4095 - name_length - 1)
    target = os.path.join(parent, "f" * name_length)
    assert len(os.fsencode(target)) == 4095
    reference = tmp_path / "reference"
    SAVES[which](str(reference))
    assert SAVES[which](target) is None
    os.truncate(target, 0)
    assert SAVES[which](target) is None
    with open(target, "rb") as f:
        assert f.read() == reference.read_bytes()
    assert os.listdir(parent) == ["f" * name_length]


@pytest.mark.parametrize("which", SAVES)
def test_a_path_past_the_limit_is_refused_and_leaves_nothing(which, tmp_path):
    parent = directory_of_length(tmp_path, 4094)
    with pytest.raises(RuntimeError, match=os.strerror(errno.ENAMETOOLONG)):
        SAVES[which](parent + "/f")
    assert os.listdir(parent) == []
