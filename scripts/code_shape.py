"""Counts that show the shape of a C++ source tree: how much of it touches the
Python C API, how it holds references, how it binds methods, and how large its
files are.

    python scripts/code_shape.py PATH [--files N]

PATH is a folder (libs/fxlink). Every count is taken over its C++ files
(*.cpp, *.h, *.def, *.inc) the same way, so that two trees, or one tree before
and after a change, compare line for line. "Code" is a line's text with its
comments, string literals and character literals removed; a line whose code
is empty still counts among the lines.

lines
    Physical lines of all the files.
C-API or pybind11 lines
    Lines whose code names a C-API identifier (a word beginning with Py, _Py,
    PY_ or _PY followed by a capital letter or underscore: PyObject, Py_DECREF,
    PY_VERSION_HEX) or pybind11 (py::, pybind11::, PYBIND11_). Their share is
    of all lines.
raw PyObject* lines
    Lines whose code holds a raw pointer to a Python object: PyObject followed
    by * (PyObject*, PyObject **, PyObject* const*).
manual refcount calls
    Calls (the name followed by an opening parenthesis) of Py_INCREF,
    Py_DECREF, Py_XINCREF, Py_XDECREF, Py_CLEAR, Py_SETREF, Py_XSETREF, and
    the number of files that make any.
catch sites
    catch clauses (the word catch followed by an opening parenthesis).
cleanup-and-rethrow blocks
    catch (...) clauses whose block makes a decref-family call (Py_DECREF,
    Py_XDECREF, Py_CLEAR, Py_SETREF, Py_XSETREF) and rethrows (throw;): the
    hand-written form of what an owning reference does.
files naming private CPython names
    Files whose code names an identifier that begins with _Py or _PY, or one of
    CPython's object internals (PyDictObject, PyDictKeysObject, ma_version_tag,
    ma_keys, ma_values, ma_used); each such name is listed with its uses.
binding mechanisms
    Uses, and the files they are in, of METH_FASTCALL (fast-call PyMethodDef
    entries), py::cpp_function, PyGetSetDef, PyMemberDef and
    PyType_FromSpec / PyType_FromSpecWithBases.
files over 500 / over 600 lines, the longest file
    By physical lines.
"""

import argparse
import re
import sys
from collections import Counter
from pathlib import Path

SUFFIXES = {".cpp", ".h", ".def", ".inc"}

CAPI = re.compile(r"(?<![A-Za-z0-9_])(?:_?Py[A-Z_]|_?PY_[A-Z])|(?<![A-Za-z0-9_])(?:py|pybind11)::|\bPYBIND11_")
RAW_POINTER = re.compile(r"\bPyObject\s*\*")
REFCOUNT = re.compile(r"\b(Py_INCREF|Py_DECREF|Py_XINCREF|Py_XDECREF|Py_CLEAR|Py_SETREF|Py_XSETREF)\s*\(")
DECREF_FAMILY = re.compile(r"\b(Py_DECREF|Py_XDECREF|Py_CLEAR|Py_SETREF|Py_XSETREF)\s*\(")
CATCH = re.compile(r"\bcatch\s*\(")
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
RETHROW = re.compile(r"\bthrow\s*;")
PRIVATE = re.compile(r"(?<![A-Za-z0-9_])(_P[yY][A-Za-z0-9_]*|PyDictObject|PyDictKeysObject|ma_version_tag|ma_keys|ma_values"
                     r"|ma_used)\b")
BINDINGS = {
    "METH_FASTCALL (PyMethodDef fast calls)": re.compile(r"\bMETH_FASTCALL\b"),
    "py::cpp_function": re.compile(r"\b(?:py|pybind11)::cpp_function\b"),
    "PyGetSetDef": re.compile(r"\bPyGetSetDef\b"),
    "PyMemberDef": re.compile(r"\bPyMemberDef\b"),
    "PyType_FromSpec": re.compile(r"\bPyType_FromSpec(?:WithBases)?\b"),
}


def code_of(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator (1'000)
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def block_after(code, start):
    """The text of the brace block whose opening brace ends at start."""
    depth, i = 1, start
    while i < len(code) and depth:
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
        i += 1
    return code[start:i]


def shape(root):
    files = sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in SUFFIXES)
    s = {
        "files": len(files), "lines": 0, "capi": 0, "raw": 0, "refcount": 0, "refcount_files": 0, "catch": 0,
        "rethrow": 0, "private_files": [], "private_names": Counter(), "bindings": {k: [0, 0] for k in BINDINGS},
        "sizes": [],
    }
    for path in files:
        text = path.read_text(encoding="utf-8", errors="replace")
        code = code_of(text)
        lines = code.split("\n")
        if text.endswith("\n"):
            lines.pop()
        name = path.relative_to(root).as_posix()
        s["lines"] += len(lines)
        s["sizes"].append((len(lines), name))
        s["capi"] += sum(1 for line in lines if CAPI.search(line))
        s["raw"] += sum(1 for line in lines if RAW_POINTER.search(line))
        calls = len(REFCOUNT.findall(code))
        s["refcount"] += calls
        s["refcount_files"] += calls > 0
        s["catch"] += len(CATCH.findall(code))
        for m in CATCH_ALL.finditer(code):
            body = block_after(code, m.end())
            if DECREF_FAMILY.search(body) and RETHROW.search(body):
                s["rethrow"] += 1
        private = PRIVATE.findall(code)
        if private:
            s["private_files"].append(name)
            s["private_names"].update(private)
        for label, pattern in BINDINGS.items():
            uses = len(pattern.findall(code))
            s["bindings"][label][0] += uses
            s["bindings"][label][1] += uses > 0
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", type=Path)
    parser.add_argument("--files", type=int, default=0, metavar="N", help="also list the N longest files")
    args = parser.parse_args()
    if not args.path.is_dir():
        sys.exit(f"code_shape: {args.path} is not a folder")
    s = shape(args.path)
    lines = max(s["lines"], 1)
    print(f"{args.path}: {s['files']} files, {s['lines']} lines")
    print(f"  C-API or pybind11 lines        {s['capi']:6}  ({100 * s['capi'] / lines:.1f}% of all lines)")
    print(f"  raw PyObject* lines            {s['raw']:6}")
    print(f"  manual refcount calls          {s['refcount']:6}  in {s['refcount_files']} files")
    print(f"  catch sites                    {s['catch']:6}")
    print(f"  cleanup-and-rethrow blocks     {s['rethrow']:6}")
    print(f"  files naming private CPython   {len(s['private_files']):6}")
    for name in s["private_files"]:
        print(f"      {name}")
    if s["private_names"]:
        print("      names: " + ", ".join(f"{k} {v}" for k, v in sorted(s["private_names"].items())))
    print("  binding mechanisms (uses, files)")
    for label, (uses, nfiles) in s["bindings"].items():
        print(f"      {label:40} {uses:5}  {nfiles:4}")
    sizes = sorted(s["sizes"], reverse=True)
    print(f"  files over 500 lines           {sum(1 for n, _ in sizes if n > 500):6}")
    print(f"  files over 600 lines           {sum(1 for n, _ in sizes if n > 600):6}")
    if sizes:
        print(f"  longest file                   {sizes[0][0]:6}  {sizes[0][1]}")
    for n, name in sizes[:args.files]:
        print(f"      {n:6}  {name}")


if __name__ == "__main__":
    main()
