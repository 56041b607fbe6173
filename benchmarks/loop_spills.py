"""Counts the stack accesses (spills and reloads) in the innermost vector loops
of the functions of an object file or executable, from `objdump -d`.

usage: loop_spills.py FILE [NAME-SUBSTRING ...]
Prints one line per innermost loop with at least 8 vector instructions (the
arithmetic loops; set-up and reduction loops are shorter): its vector spills
(stack accesses that store or reload a vector register: 0 for a loop that
keeps its accumulators and operands in registers), its other stack accesses
(a loop bound or pointer reloaded into a general register, one load each),
its vector instructions, the function and the address range. Exits with
status 1 when some such loop spills a vector register.
"""
import re
import subprocess
import sys

def main():
    path, wanted = sys.argv[1], sys.argv[2:]
    text = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path], capture_output=True, text=True,
                          check=True).stdout
    func, insns = None, []
    funcs = []
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if m:
            if func: funcs.append((func, insns))
            func, insns = m.group(2), []
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if m and func:
            insns.append((int(m.group(1), 16), m.group(2)))
    if func: funcs.append((func, insns))
    spilled = False
    for name, insns in funcs:
        if wanted and not any(w in name for w in wanted):
            continue
        loops = []
        for addr, ins in insns:
            m = re.match(r"^j\w+\s+([0-9a-f]+) ", ins)
            if m and int(m.group(1), 16) <= addr:
                loops.append((int(m.group(1), 16), addr))
        # Innermost: loops that contain no other loop.
        inner = [l for l in loops if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops)]
        for lo, hi in inner:
            body = [ins for a, ins in insns if lo <= a <= hi]
            vec = sum(1 for ins in body if re.search(r"%[xyz]mm", ins))
            if vec < 8:
                continue
            # Spill slots sit at fixed offsets from the stack or frame
            # pointer; an indexed access through %rbp is a data pointer the
            # compiler keeps in that register.
            stack = [ins for ins in body if re.search(r"\(%r[sb]p\)|\(%rsp,", ins)]
            vector = sum(1 for ins in stack if re.search(r"%[xyz]mm", ins))
            spilled = spilled or vector > 0
            print(f"{vector:3d} vector spills, {len(stack) - vector:3d} other stack accesses, {vec:4d} vector instructions"
                  f"  {name[:90]} [{lo:x}..{hi:x}]")
    return 1 if spilled else 0


sys.exit(main())
