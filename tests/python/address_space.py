"""Source for child interpreters that run a step under an address-space limit.

`LIMITED` defines `limited_room(extra)`: a context manager that limits the
process's address space to what it maps now plus `extra` bytes, and lifts the
limit again on leaving, also when the step raised.
"""

LIMITED = r"""
import contextlib
import resource


def mapped_bytes():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024


@contextlib.contextmanager
def limited_room(extra):
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + extra, resource.RLIM_INFINITY))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""
