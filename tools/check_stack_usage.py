#!/usr/bin/env python3
"""Checks the module's stack use against the stack a call reserves.

A call touches kStackReserve bytes of stack before it takes anything
(ReserveStack, filter/exports.cpp), so that a stack overflow happens there,
where nothing is held, and PlatformRunGuarded refuses a call whose thread
has less than kCallStackBytes left (filter/guard.h; platform/seh.cpp, rule
8). Both hold only while the deepest chain of the module's frames below
PlatformRunGuarded fits in kCallStackBytes, and the deepest chain of the
decoding itself, with room for a fault's unwinding below it, fits in the
reserve. GCC's -fcallgraph-info=su
writes, for each object, its functions' frame sizes (as -fstack-usage
measures them) and the calls they make; from them this computes the deepest
chain from the function PlatformRunGuarded runs and fails when it does not
fit.

The graph cannot see everything, so the figure is conservative where it is
blind:
  - a call through a pointer (the strip decoder and converter slots) may go
    to any function of the module but the exported calls' own: it costs
    MAX_INDIRECT times the deepest chain of direct calls from any such
    function, so that up to MAX_INDIRECT such calls may nest in one chain
    (the module nests two: the strip driver calls a decoder, which calls a
    converter);
  - a call outside the module (the C library, the platform library) costs
    EXTERNAL_BYTES;
  - a frame of dynamic size fails the check, as does recursion.
Every frame is also held under the budget by -Werror=stack-usage= (see
CMakeLists.txt).

usage: check_stack_usage.py OBJECT_DIR GUARD_HEADER [--verbose]
Exit status 0 when the chain fits, 1 otherwise.
"""
import os
import re
import sys

MAX_INDIRECT = 3
EXTERNAL_BYTES = 8 * 1024
# What a fault at the deepest frame still needs below it: the signal frame,
# the handler, and the unwinder with the landing pads (kUnwindRoom of
# platform/seh.cpp).
UNWIND_ROOM = 16 * 1024
INDIRECT = "__indirect_call"
# The function PlatformRunGuarded calls: the lambda of RunGuarded (filter/guard.h).
ENTRY = re.compile(r"RunGuarded<.*>\(.*\)::<lambda\(void\*\)>::_FUN\(void\*\)|"
                   r"RunGuarded<.*lambda.*_FUN")

# The exported functions' bodies, which no pointer call reaches.
ENTRY_CALLER = re.compile(r"^(?:uint16_t )?(?:GetImageInfo|ConvertBufToBmp|RunBody)\b|RunBody\(")

NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
USAGE = re.compile(r"(\d+) bytes \(([a-z,]+)\)")


def read_graph(directory):
    frames, names, calls = {}, {}, {}
    for root, _, files in os.walk(directory):
        for name in files:
            if not name.endswith(".ci"):
                continue
            for line in open(os.path.join(root, name)):
                m = NODE.match(line)
                if m:
                    title, label = m.groups()
                    names.setdefault(title, label.split("\\n")[0])
                    u = USAGE.search(label)
                    if u:
                        frames[title] = (int(u.group(1)), u.group(2))
                    continue
                m = EDGE.match(line)
                if m:
                    calls.setdefault(m.group(1), set()).add(m.group(2))
    return frames, names, calls


def guard_constants(header):
    text = open(header).read()
    reserve = re.search(r"constexpr size_t kStackReserve = (\d+) \* 1024;", text)
    call = re.search(r"constexpr size_t kCallStackBytes = kStackReserve \+ (\d+) \* 1024;", text)
    if not reserve or not call:
        raise SystemExit("check_stack_usage: kStackReserve or kCallStackBytes not found in " + header)
    return int(reserve.group(1)) * 1024, (int(reserve.group(1)) + int(call.group(1))) * 1024


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        print(__doc__)
        return 2
    verbose = "--verbose" in sys.argv
    frames, names, calls = read_graph(args[0])
    reserve, call_bytes = guard_constants(args[1])
    problems = []
    for title, (size, kind) in frames.items():
        if kind != "static":
            problems.append("%s: a frame of %s size" % (names[title], kind))

    def chain(title, indirect_bytes, path, memo):
        """(bytes, [titles]) of the deepest chain from title, a call through a
        pointer costing indirect_bytes."""
        if title in memo:
            return memo[title]
        if title == INDIRECT:
            return indirect_bytes, [INDIRECT]
        if title not in frames:
            return EXTERNAL_BYTES, [title]
        if title in path:
            problems.append("recursion: " + " -> ".join(names.get(t, t) for t in path + [title]))
            return 0, []
        best = (0, [])
        for callee in sorted(calls.get(title, ())):
            best = max(best, chain(callee, indirect_bytes, path + [title], memo), key=lambda c: c[0])
        memo[title] = (frames[title][0] + best[0], [title] + best[1])
        return memo[title]

    # What a call through a pointer may cost: the deepest chain of any
    # function but the exported calls' own frames, itself with up to
    # MAX_INDIRECT - 1 such calls nested, each costing as much again.
    ordinary = [t for t in frames if not ENTRY.search(names.get(t, "")) and "ReserveStack" not in names[t]
                and not (ENTRY_CALLER.search(names.get(t, "")))]
    direct_memo = {}
    one_level = max((chain(t, 0, [], direct_memo)[0] for t in ordinary), default=0)
    indirect_bytes = one_level * MAX_INDIRECT

    entries = [t for t in frames if ENTRY.search(names.get(t, ""))]
    if not entries:
        problems.append("the function PlatformRunGuarded runs was not found")
    deepest = (0, [])
    body = (0, [])  # the same without ReserveStack: what its reserve must hold
    for entry in entries:
        memo = {}
        deepest = max(deepest, chain(entry, indirect_bytes, [], memo), key=lambda c: c[0])
        for callee in calls.get(entry, ()):
            if "ReserveStack" not in names.get(callee, ""):
                below = chain(callee, indirect_bytes, [entry], memo)
                body = max(body, (frames[entry][0] + below[0], [entry] + below[1]), key=lambda c: c[0])
    largest = max(((size, names[t]) for t, (size, _) in frames.items()
                   if "ReserveStack" not in names[t]), default=(0, "none"))
    print("deepest chain below PlatformRunGuarded: %d bytes of the %d a call may use; the decoding's "
          "own: %d of the reserve's %d; a call through a pointer counted as %d; largest frame but "
          "the reserve's: %d bytes (%s)" % (deepest[0], call_bytes, body[0], reserve, indirect_bytes,
                                           largest[0], largest[1]))
    if verbose or deepest[0] > call_bytes or body[0] > reserve:
        for t in body[1]:
            cost = indirect_bytes if t == INDIRECT else frames.get(t, (EXTERNAL_BYTES,))[0]
            print("  %6s  %s" % (cost, names.get(t, t)))
    if deepest[0] > call_bytes:
        problems.append("the deepest chain does not fit in kCallStackBytes")
    if body[0] + UNWIND_ROOM > reserve:
        problems.append("the decoding's deepest chain and the unwinder's room do not fit in kStackReserve")
    for p in sorted(set(problems)):
        print("check_stack_usage:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
