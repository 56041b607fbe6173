"""A value whose conversion to float empties a list: for the argument
conversions that must read a list's length afresh and hold each item while
they convert it (an emptied list's storage is freed under them)."""


class Clearing:
    """A number whose conversion empties `holder`."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 1.0


def clearing_list(holder=None):
    """A Clearing first, then 2000 floats; the Clearing empties `holder`, by
    default the list itself."""
    values = []
    values.extend([Clearing(values if holder is None else holder)] + [float(i) for i in range(2000)])
    return values
