#!/usr/bin/env python3
"""Checks the exception tables of the built module (ELF or PE x86-64).

A processor fault inside a call is turned into a C++ throw from the faulting
instruction (platform/seh.cpp, platform/win/seh_win.cpp), which must unwind
to the exported function's catch. It does not when the instruction lies
  - in a function with an LSDA but under no call-site entry: the C++
    personality routine then calls std::terminate;
  - in a function that catches (an entry with an action), under an entry
    without one: the throw leaves the frame past its own catch clauses, and
    nothing above catches it.
So this lists, in those places, each instruction that may fault on memory
the module does not own: a memory operand not based on the stack pointer
or the instruction pointer, a string instruction, a division, or a call of
the C library's memcpy, memmove or memset (which the compiler takes for
calls that cannot throw). Landing pads and the code after the first of them
are left out: they run during or after unwinding, on the frame's own
memory.

What such an instruction touches decides whether it may fault, and that the
tables cannot tell: the functions below were reviewed, and their listed
instructions touch only the module's own memory (its stack, its decoder).
A function listed there is still reported when it is not in the module, so
that the list does not outlive the code.

usage: check_eh_tables.py MODULE [OBJECT_DIR] [--verbose]
  OBJECT_DIR: check only the functions defined in the object files under it
  (the Windows module links the C++ run-time in statically).
Exit status 0 when nothing is listed, 1 otherwise.
"""
import re
import struct
import subprocess
import sys


def leb(data, pos, signed):
    result = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if signed and byte & 0x40:
                result -= 1 << shift
            return result, pos


def uleb(data, pos):
    return leb(data, pos, False)


def sleb(data, pos):
    return leb(data, pos, True)


def read_encoded(data, pos, encoding, address_of):
    """A DWARF pointer-encoded value; address_of(pos) gives the field's address."""
    if encoding == 0xFF:
        return None, pos
    fmt = encoding & 0x0F
    field = address_of(pos)
    if fmt == 0x00:
        value, pos = struct.unpack_from("<Q", data, pos)[0], pos + 8
    elif fmt == 0x01:
        value, pos = uleb(data, pos)
    elif fmt == 0x03:
        value, pos = struct.unpack_from("<I", data, pos)[0], pos + 4
    elif fmt == 0x04:
        value, pos = struct.unpack_from("<Q", data, pos)[0], pos + 8
    elif fmt == 0x09:
        value, pos = sleb(data, pos)
    elif fmt == 0x0B:
        value, pos = struct.unpack_from("<i", data, pos)[0], pos + 4
    elif fmt == 0x0C:
        value, pos = struct.unpack_from("<q", data, pos)[0], pos + 8
    else:
        raise ValueError("pointer encoding %#x" % encoding)
    if encoding & 0x70 == 0x10:
        value += field
    return value & 0xFFFFFFFFFFFFFFFF, pos


def parse_lsda(data, pos, function_start, address_of):
    """Call-site entries of an LSDA: list of (start, end, landing pad, action)."""
    lp_encoding = data[pos]
    pos += 1
    lp_start, pos = read_encoded(data, pos, lp_encoding, address_of)
    if lp_start is None:
        lp_start = function_start
    ttype_encoding = data[pos]
    pos += 1
    if ttype_encoding != 0xFF:
        _, pos = uleb(data, pos)
    cs_encoding = data[pos]
    pos += 1
    length, pos = uleb(data, pos)
    end = pos + length
    entries = []
    while pos < end:
        start, pos = read_encoded(data, pos, cs_encoding & 0x0F, address_of)
        size, pos = read_encoded(data, pos, cs_encoding & 0x0F, address_of)
        pad, pos = read_encoded(data, pos, cs_encoding & 0x0F, address_of)
        action, pos = uleb(data, pos)
        entries.append((function_start + start, function_start + start + size,
                        lp_start + pad if pad else 0, action))
    return entries


# ------------------------------------------------------------------ ELF


def elf_sections(image):
    shoff = struct.unpack_from("<Q", image, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", image, 0x3A)
    headers = []
    for i in range(shnum):
        h = struct.unpack_from("<IIQQQQIIQQ", image, shoff + i * shentsize)
        headers.append(h)
    names = headers[shstrndx]
    sections = {}
    for h in headers:
        name_end = image.index(b"\0", names[4] + h[0])
        name = image[names[4] + h[0]:name_end].decode()
        sections[name] = (h[3], h[4], h[5])  # address, file offset, size
    return sections


def elf_functions(image):
    """(start, end, [(cs_start, cs_end, pad)]) for each FDE with an LSDA."""
    sections = elf_sections(image)
    eh_address, eh_offset, eh_size = sections[".eh_frame"]
    gx_address, gx_offset, gx_size = sections.get(".gcc_except_table", (0, 0, 0))
    data = image[eh_offset:eh_offset + eh_size]
    except_table = image[gx_offset:gx_offset + gx_size]
    cies = {}
    functions = []
    pos = 0
    while pos + 4 <= len(data):
        length = struct.unpack_from("<I", data, pos)[0]
        if length == 0:
            break
        start = pos + 4
        entry_end = start + length
        cie_pointer = struct.unpack_from("<I", data, start)[0]
        body = start + 4
        if cie_pointer == 0:  # a CIE
            p = body + 1
            aug_end = data.index(b"\0", p)
            augmentation = data[p:aug_end].decode()
            p = aug_end + 1
            _, p = uleb(data, p)  # code alignment
            _, p = sleb(data, p)  # data alignment
            _, p = uleb(data, p)  # return address register
            info = {"fde": 0x00, "lsda": 0xFF}
            if augmentation.startswith("z"):
                _, p = uleb(data, p)
                for ch in augmentation[1:]:
                    if ch == "R":
                        info["fde"] = data[p]
                        p += 1
                    elif ch == "L":
                        info["lsda"] = data[p]
                        p += 1
                    elif ch == "P":
                        encoding = data[p]
                        p += 1
                        _, p = read_encoded(data, p, encoding, lambda q: eh_address + q)
            info["z"] = augmentation.startswith("z")
            cies[pos] = info
        else:
            cie = cies[start - cie_pointer]
            address_of = lambda q: eh_address + q
            pc_begin, p = read_encoded(data, body, cie["fde"], address_of)
            pc_range, p = read_encoded(data, p, cie["fde"] & 0x0F, address_of)
            if cie["z"]:
                aug_length, p = uleb(data, p)
                lsda, _ = read_encoded(data, p, cie["lsda"], address_of)
                if lsda:
                    off = lsda - gx_address
                    entries = parse_lsda(except_table, off, pc_begin,
                                         lambda q: gx_address + q)
                    functions.append((pc_begin, pc_begin + pc_range, entries))
        pos = entry_end
    return functions


# ------------------------------------------------------------------ PE


def pe_functions(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections_count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    image_base = struct.unpack_from("<Q", image, optional + 24)[0]
    sections = []
    table = optional + optional_size
    for i in range(sections_count):
        name, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", image, table + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), vaddr, vsize, rawptr, rawsize))

    def at(rva):
        for name, vaddr, vsize, rawptr, rawsize in sections:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError("rva %#x" % rva)

    # The exception directory: RUNTIME_FUNCTION entries.
    exception_rva, exception_size = struct.unpack_from("<II", image, optional + 112 + 3 * 8)
    functions = []
    base = at(exception_rva)
    for i in range(exception_size // 12):
        begin, end, unwind = struct.unpack_from("<III", image, base + 12 * i)
        u = at(unwind & ~1)
        flags = image[u] >> 3
        codes = image[u + 2]
        if not flags & 0x3 or flags & 0x4:  # no handler, or chained
            continue
        handler_at = u + 4 + 2 * ((codes + 1) & ~1)
        lsda_offset = handler_at + 4
        entries = parse_lsda(image, lsda_offset, image_base + begin, lambda q: q)
        functions.append((image_base + begin, image_base + end, entries))
    return functions


# ------------------------------------------------------------------ instructions

# The reviewed list. An instruction listed above is only a fault risk when
# its operand can point at memory the module does not own (the caller's
# input or outputs, a bitmap): the tables cannot tell, so a function whose
# listed instructions touch only the call's stack frame or its decoder (the
# module's own heap block, never given to the host) is named here with the
# reason, after reading its code. Add a function only with such a reason;
# one that touches the caller's memory must instead move that access into
# a frame the tables cover (see filter/guard.h). Keep the list short: a
# function that grows a new access to the caller's memory is not reported
# while it stands here. An entry whose function is gone is reported, so
# the list does not outlive the code. What module code must not do, and
# what this check cannot see: docs/faults.md.
REVIEWED = {
    "CSeTranslatorScope::~CSeTranslatorScope()": "reads the scope object, on the call's stack",
    "ReadDirectory(CTiffDecoder*, unsigned int)": "reads and clears decoder fields before its try block",
}

MEMORY = re.compile(r"(?:%[a-z]s:)?(?:-?0x[0-9a-f]+|-?\d+)?\((%[a-z0-9]+)?(?:,%[a-z0-9]+)?(?:,\d)?\)")
STRING_ROUTINE = re.compile(r"<(?:__)?(?:memcpy|memmove|memset)(?:@plt|@GLIBC[^>]*)?>|"
                            r"<__imp_(?:memcpy|memmove|memset)>|<(?:memcpy|memmove|memset)>")


def suspicious(mnemonic, operands):
    if mnemonic.startswith(("lea", "nop", "prefetch", "endbr", "ud2", "int3")):
        return None
    if mnemonic.startswith("rep") or mnemonic.startswith(("movs", "stos", "cmps", "scas")) and \
            "(%rdi)" in operands or "(%rsi)" in operands and mnemonic.startswith(("movs", "stos")):
        return "string instruction"
    if mnemonic in ("div", "idiv", "divl", "divq", "idivl", "idivq", "divw", "idivw", "divb", "idivb"):
        return "division"
    if mnemonic.startswith("call"):
        if STRING_ROUTINE.search(operands):
            return "call of a C library string routine"
        return None
    if "%gs:" in operands or "%fs:" in operands:
        return None
    for match in MEMORY.finditer(operands):
        base = match.group(1)
        if base in ("%rsp", "%rip", None) and "," not in match.group(0):
            continue
        if base in ("%rsp", "%rip"):
            continue
        return "memory operand " + match.group(0)
    return None


def disassemble(module, objdump, start, end):
    """(name of the function, [(address, mnemonic, operands)])."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C",
                          "--start-address=%#x" % start, "--stop-address=%#x" % end, module],
                         capture_output=True, text=True, check=True).stdout
    name = None
    instructions = []
    for line in out.splitlines():
        header = re.match(r"[0-9a-f]+ <(.*)>:$", line)
        if header and name is None:
            name = re.sub(r"\+0x[0-9a-f]+$", "", header.group(1))
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m:
            instructions.append((int(m.group(1), 16), m.group(2), m.group(3)))
    return name or "?", instructions


def object_symbols(directory, objdump):
    nm = objdump.replace("objdump", "nm")
    files = subprocess.run(["find", directory, "-name", "*.o*"], capture_output=True, text=True,
                           check=True).stdout.split()
    names = set()
    for f in files:
        out = subprocess.run([nm, "-C", "--defined-only", f], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tT":
                names.add(parts[2])
    return names


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not args:
        print(__doc__)
        return 2
    module = args[0]
    verbose = "--verbose" in sys.argv
    image = open(module, "rb").read()
    if image[:4] == b"\x7fELF":
        functions = elf_functions(image)
        objdump = "objdump"
    elif image[:2] == b"MZ":
        functions = pe_functions(image)
        objdump = "x86_64-w64-mingw32-objdump"
    else:
        print("not an ELF or PE file:", module)
        return 2
    ours = object_symbols(args[1], objdump) if len(args) > 1 else None
    findings = 0
    checked = 0
    seen = set()
    for start, end, entries in functions:
        name, instructions = disassemble(module, objdump, start, end)
        base = re.sub(r" \[clone [^]]*\]", "", name)
        if ours is not None and name not in ours and base not in ours:
            continue
        checked += 1
        seen.add(base)
        pads = sorted({pad for _, _, pad, _ in entries if pad})
        catches = any(action for _, _, _, action in entries)
        # Entries under which a fault unwinds as it should.
        covered = [(s, e) for s, e, pad, action in entries if action or not catches]
        # Landing pads, and everything after the first of them, run while
        # unwinding or after a catch.
        limit = pads[0] if pads else end
        for address, mnemonic, operands in instructions:
            if address >= limit or any(s <= address < e for s, e in covered):
                continue
            reason = suspicious(mnemonic, operands)
            if not reason:
                continue
            if base in REVIEWED:
                if verbose:
                    print("reviewed: %s: %#x %s %s" % (name, address, mnemonic, operands))
                continue
            findings += 1
            print("%s: %#x %s %s: %s" % (name, address, mnemonic, operands, reason))
        if verbose:
            print("%s: %d call sites, %d landing pads%s" % (name, len(entries), len(pads),
                                                          ", catches" if catches else ""))
    for name in REVIEWED:
        if name not in seen and ours is None:
            print("reviewed function no longer has exception tables: %s" % name)
    print("%d functions with exception tables checked, %d instructions that may fault where a "
          "throw would not reach the catch" % (checked, findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
