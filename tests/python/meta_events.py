"""The metadata events the plugin bridge delivers, for the tests that read them."""
import pytest

from quenlith import plugin


@pytest.fixture()
def metas():
    """Every TensorOpMeta event delivered while the test runs."""
    seen = []
    token = plugin.subscribe("TensorOpMeta", seen.append)
    try:
        yield seen
    finally:
        plugin.unsubscribe("TensorOpMeta", token)


def named(seen, op):
    """The data of the events named op, in order."""
    return [m["payload"]["data"] for m in seen if m["payload"]["op_name"] == op]
