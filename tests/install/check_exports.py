#!/usr/bin/env python3
"""Every name the installed libraries export is declared by an installed
header: a caller can declare all it can link, and nothing internal leaves
the libraries. Test hooks and the internals that white-box tests call (the
names the sources declare with a *_TEST_API macro or inside an
"#ifdef KT7_TEST_HOOKS" block) are exported only by a build with test hooks.

usage: check_exports.py PREFIX SOURCE_DIR TEST_HOOKS(0|1)
"""
import glob
import os
import re
import subprocess
import sys

# What the compiler emits beside a class or function (thunks, tables), and
# instantiations of the standard library's templates.
PREFIXES = ("vtable for ", "VTT for ", "typeinfo for ", "typeinfo name for ", "non-virtual thunk to ",
            "virtual thunk to ", "construction vtable for ", "guard variable for ")
WIN32_PREFIX = "KT7Win32_"


def owner(demangled):
    """The declared name a symbol belongs to: a C name, or the first
    component of a C++ qualified name (class or free function)."""
    for p in PREFIXES:
        if demangled.startswith(p):
            demangled = demangled[len(p):]
            if p.startswith("construction vtable for "):
                demangled = demangled.split("-in-")[0]
    name = re.sub(r"\[abi:[^\]]*\]", "", demangled.split("(")[0]).strip()
    # Drop template arguments, then take the outermost scope.
    depth, out = 0, []
    for c in name:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            out.append(c)
    parts = "".join(out).split("::")
    return parts[0].split()[-1] if parts[0].split() else ""


def test_only_names(root):
    names = set()
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in ("tests", "bench", "examples", ".git") and not d.startswith("build")]
        for f in files:
            if not f.endswith(".h"):
                continue
            with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            names.update(re.findall(r"\b(?:class|struct)\s+\w*_TEST_C?API\s+(\w+)", text))
            names.update(re.findall(r"\b\w*_TEST_C?API\b[^;{()]*?\b(\w+)\s*\(", text))
            for block in re.findall(r"#ifdef KT7_TEST_HOOKS\n(.*?)#endif", text, re.S):
                names.update(re.findall(r"_API\b[^;{()]*?\b(\w+)\s*\(", block))
    return names


def main():
    prefix, root, hooks = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    test_only = test_only_names(root)
    text = ""
    for h in glob.glob(os.path.join(prefix, "include", "KT7HOLDBAY", "*.h")):
        with open(h, encoding="utf-8", errors="replace") as fh:
            text += fh.read() + "\n"
    declared = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
    libs = sorted(glob.glob(os.path.join(prefix, "lib*", "lib*.so.*.*")) +
                  glob.glob(os.path.join(prefix, "lib", "*", "lib*.so.*.*")))
    problems = []
    for lib in libs:
        out = subprocess.run(["nm", "-D", "-C", "--defined-only", lib], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            fields = line.split(" ", 2)
            if len(fields) < 3:
                continue
            sym = fields[2]
            name = owner(sym)
            if name.startswith(WIN32_PREFIX):
                name = name[len(WIN32_PREFIX):]
            # Free operators belong to the types they take.
            if not name or name in ("std", "__gnu_cxx") or name.startswith(("_", "operator")):
                continue
            if name in test_only:
                if not hooks:
                    problems.append("%s: %s is exported by a build without test hooks" % (os.path.basename(lib), sym))
                continue
            if name not in declared:
                problems.append("%s: %s is exported but no installed header declares %s" %
                                (os.path.basename(lib), sym, name))
    for p in sorted(set(problems)):
        print(p)
    print("%d libraries, %d problems" % (len(libs), len(set(problems))))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
