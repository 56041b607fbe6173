"""Raised texts keep every character of the caller's values, NUL included."""

import pytest

import quenlith
from quenlith import LinearModel

vk = quenlith.vellixk

# A NUL at the start, in the middle and at the end of the caller's text.
TEXTS = ["\x00ab", "a\x00b", "ab\x00"]


def context():
    return vk.VellixKContext(128, 64, 8, True, 32, 1024, 16, 2, 0)


class RaisingIndex:
    def __init__(self, text):
        self.text = text

    def __index__(self):
        raise TypeError(self.text)


class RaisingFloat:
    def __init__(self, text):
        self.text = text

    def __float__(self):
        raise TypeError(self.text)


def raising_generator(text):
    def generator(config, prompt):
        raise ValueError(text)
    return generator


def source_line_error(text):
    # The source line is reported whole, with the caret under the failing column.
    program = f"wg: 1 {text}"
    try:
        context().eval(program)
    except ValueError as error:
        return error
    raise AssertionError("no error raised")


# (name, call raising for a text, exception class, expected text)
CASES = [
    ("integer argument", lambda t: LinearModel(RaisingIndex(t), 2), TypeError, lambda t: f"argument 'input_dim': {t}"),
    ("float argument", lambda t: LinearModel(1, 1).train_batch([[1.0]], [[1.0]], RaisingFloat(t)), TypeError,
     lambda t: f"argument 'learning_rate': {t}"),
    ("value error", lambda t: vk.VellixKHeuristicHint(f"w{t}", "4", 0.8, "true"), ValueError,
     lambda t: f"unknown VellixK field 'w{t}'"),
    ("runtime error", lambda t: vk.rewrite_with_ai("wg: 64;", context(), vk.VellixKAiRewriteConfig("m"),
                                                   vk.VellixKAiRewritePrompt("x", context()), raising_generator(t)),
     RuntimeError, lambda t: f"ValueError: {t}"),
]


@pytest.mark.parametrize("text", TEXTS, ids=["start", "middle", "end"])
@pytest.mark.parametrize("name, call, kind, expected", CASES, ids=[c[0] for c in CASES])
def test_raised_text_is_whole(name, call, kind, expected, text):
    with pytest.raises(kind) as info:
        call(text)
    assert str(info.value) == expected(text)


@pytest.mark.parametrize("text", TEXTS, ids=["start", "middle", "end"])
def test_parse_error_keeps_the_source_line(text):
    message = str(source_line_error(text))
    head, line, caret = message.split("\n")
    assert head.startswith("parse error at line 1, col ")
    assert line == f"wg: 1 {text}"
    assert caret.endswith("^")
