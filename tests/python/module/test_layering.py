"""The native libraries stay layered: a library links only to libraries listed
before it in the root CMakeLists.txt, and its sources include headers only of
itself and of the libraries it links to (directly or through them)."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]
CPP = ROOT / "cpp"


def library_order():
    text = (ROOT / "CMakeLists.txt").read_text()
    body = re.search(r"set\(QN_LIBRARIES([^)]*)\)", text).group(1)
    return [lib for lib in body.split() if (CPP / lib / "CMakeLists.txt").exists()]


def direct_deps(lib):
    text = (CPP / lib / "CMakeLists.txt").read_text()
    call = re.search(r"qn_add_library\(\s*\S+(.*?)\)", text, re.S).group(1)
    return set(re.findall(r"\bqn_([a-z_]+)\b", call))


def includes(lib, owned_by):
    """(file, line, included library) for every project include in `lib`."""
    found = []
    for path in sorted((CPP / lib).rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inl") or owned_by(path) != lib:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if m:
                target = m.group(1)
                owner = owned_by(CPP / target) if (CPP / target).exists() else None
                if owner is not None:
                    found.append((path.relative_to(ROOT), number, owner))
    return found


def test_libraries_link_only_to_earlier_ones_and_include_only_what_they_link():
    order = library_order()
    assert order, "no native library found"
    by_name = {lib.split("/")[-1]: lib for lib in order}
    # Longest folder first, so that cpp/kits/opt/x.h belongs to kits/opt.
    folders = sorted(order, key=len, reverse=True)

    def owned_by(path):
        rel = path.resolve().relative_to(CPP).as_posix()
        for lib in folders:
            if rel.startswith(lib + "/"):
                return lib
        return None

    closure = {}
    problems = []
    for index, lib in enumerate(order):
        reach = set()
        for dep in direct_deps(lib):
            if dep not in by_name:
                continue  # an external target such as qn_openblas
            dep_lib = by_name[dep]
            if dep_lib not in order[:index]:
                problems.append(f"{lib} links {dep_lib}, which does not come before it")
                continue
            reach |= {dep_lib} | closure[dep_lib]
        closure[lib] = reach
        for path, number, owner in includes(lib, owned_by):
            if owner != lib and owner not in reach:
                problems.append(f"{path}:{number} includes a header of {owner}, which {lib} does not link")
    assert not problems, "\n".join(problems)

