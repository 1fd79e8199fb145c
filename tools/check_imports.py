#!/usr/bin/env python3
"""Fails when an executable imports a system function that is newer than the
oldest Windows it must start on.

    check_imports.py [--oldest 0x0502] [--expect NAME] [--compiler CXX]
                     [--objdump OBJDUMP] [--cache FILE] EXE

The import table comes from `objdump -p`. Which functions are newer is read
from the version guards of the SDK headers the compiler uses (#if _WIN32_WINNT
>= 0x0600, WINVER, NTDDI_VERSION and the named constants of sdkddkver.h): a
function whose every declaration sits behind a guard above --oldest is newer
than that system. A name that the headers only reach through a #define (psapi's
K32 names) counts with the guard of that #define. Reading the headers takes
seconds; with --cache the table is kept in FILE for as long as the headers,
the compiler and this script stay as they were (checks that start together
wait for the one that reads them).

The PE header's subsystem version must not be newer than that system either
(Windows refuses to load such a program).

With --known-dlls, every DLL of the import table must also be one that every
supported Windows (Vista to 11) lists among its known DLLs: the loader maps
those from the system directory whatever the search order says, while any
other DLL is looked for in the program's own folder first, where a file
planted beside a downloaded installer would run with its rights.

Exit status 0 when nothing newer is imported, 1 when something is (each one
named with its DLL and the version its header asks for), 2 on a usage or tool
failure. With --expect NAME the result is turned round: 0 only when NAME is
among the newer imports (or, with --known-dlls, among the DLLs outside the
list), which lets a test prove that the check still sees a direct call.
"""
import argparse
import fcntl
import json
import os
import re
import subprocess
import sys

VERSION_VARS = {"_WIN32_WINNT", "WINVER", "NTDDI_VERSION"}
CALL_CONVS = {"WINAPI", "NTAPI", "APIENTRY", "WSAAPI", "WINAPIV", "STDAPICALLTYPE",
              "__stdcall", "IMAGEAPI", "NTSYSAPI"}
# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs as
# Vista, 7, 8, 8.1, 10 and 11 have it in common, plus ntdll (always mapped
# first). Windows 10 dropped wininet, urlmon and iertutil, Windows 8 lpk and
# usp10; sechost, combase and shcore came later than Vista.
KNOWN_DLLS = {"ntdll", "kernel32", "advapi32", "clbcatq", "comdlg32", "gdi32", "imagehlp",
              "imm32", "msctf", "msvcrt", "normaliz", "nsi", "ole32", "oleaut32", "psapi",
              "rpcrt4", "setupapi", "shell32", "shlwapi", "user32", "wldap32", "ws2_32"}
TOKEN = re.compile(r"0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*|\w+|&&|\|\||[<>=!]=|[()!<>]")


def die(msg):
    print(msg, file=sys.stderr)
    sys.exit(2)


def sdk_include_dirs(compiler):
    """The system include directories of the compiler, C++ ones left out."""
    try:
        out = subprocess.run([compiler, "-E", "-v", "-x", "c", os.devnull],
                             capture_output=True, text=True, check=False).stderr
    except OSError as e:
        die(f"check_imports: cannot run {compiler}: {e}")
    dirs, inside = [], False
    for line in out.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            d = os.path.normpath(line.strip())
            if os.path.isfile(os.path.join(d, "windows.h")):
                dirs.append(d)
    if not dirs:
        die(f"check_imports: {compiler} names no directory with windows.h")
    return dirs


def logical_lines(text):
    """Lines with comments removed and backslash continuations joined."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return text.replace("\\\n", " ").splitlines()


def to_int(tok):
    try:
        return int(tok.rstrip("uUlL"), 0)
    except ValueError:
        return None


class Headers:
    """Lowest system version at which each function is declared."""

    def __init__(self):
        self.consts = {}    # named version constants of sdkddkver.h
        self.defines = {}   # macro -> [(value, version floor of its #define)]
        self.floor = {}     # function -> lowest version floor of a declaration
        self.where = {}     # function -> header of that declaration

    # A version floor is a _WIN32_WINNT-style number (0x0600 for Vista);
    # NTDDI values (0x06000000) are cut down to it.
    @staticmethod
    def winnt(v):
        return v >> 16 if v > 0xffff else v

    def value(self, tok):
        v = to_int(tok)
        if v is None:
            v = self.consts.get(tok)
        return v

    def parse_expr(self, toks):
        """(floor when true, floor when false) of a #if expression."""
        pos = [0]

        def peek():
            return toks[pos[0]] if pos[0] < len(toks) else None

        def take():
            pos[0] += 1
            return toks[pos[0] - 1]

        def primary():
            t = peek()
            if t is None:
                return (0, 0), None
            if t == "!":
                take()
                (a, b), _ = primary()
                return (b, a), None
            if t == "(":
                take()
                r = or_expr()
                if peek() == ")":
                    take()
                return r, None
            if t == "defined":
                take()
                if peek() == "(":
                    take(); take(); take()
                else:
                    take()
                return (0, 0), None
            take()
            if peek() == "(":
                # a function-like macro (WINAPI_FAMILY_PARTITION(...)): no floor
                depth = 0
                while peek() is not None:
                    c = take()
                    depth += c == "("
                    depth -= c == ")"
                    if not depth:
                        break
                return (0, 0), None
            return (0, 0), t

        def comparison():
            r, name = primary()
            op = peek()
            if op in (">=", ">", "<", "<=", "==", "!=") and name is not None:
                take()
                _, rhs = primary()
                return self.compare(name, op, rhs)
            return r

        def and_expr():
            t, f = comparison()
            while peek() == "&&":
                take()
                t2, f2 = comparison()
                t, f = max(t, t2), min(f, f2)
            return t, f

        def or_expr():
            t, f = and_expr()
            while peek() == "||":
                take()
                t2, f2 = and_expr()
                t, f = min(t, t2), max(f, f2)
            return t, f

        try:
            return or_expr()
        except IndexError:
            return 0, 0

    def compare(self, name, op, rhs):
        if rhs is None:
            return 0, 0
        if name in VERSION_VARS:
            n = self.value(rhs)
            if n is None:
                return 0, 0
            n = self.winnt(n)
            if op == ">=":
                return n, 0
            if op == ">":
                return n + 1, 0
            if op == "<":
                return 0, n
            if op == "<=":
                return 0, n + 1
            return 0, 0
        # A macro that the headers define to a value only behind a version
        # guard (PSAPI_VERSION 2 from Windows 7 on) carries that guard along.
        n = to_int(rhs)
        if n is None or name not in self.defines:
            return 0, 0
        ops = {">=": lambda v: v >= n, ">": lambda v: v > n, "<": lambda v: v < n,
               "<=": lambda v: v <= n, "==": lambda v: v == n, "!=": lambda v: v != n}
        hits = [fl for v, fl in self.defines[name] if ops[op](v)]
        return (min(hits) if hits else 0), 0

    def declare(self, name, floor, header):
        if name not in self.floor or floor < self.floor[name]:
            self.floor[name] = floor
            self.where[name] = header

    def read(self, path):
        try:
            with open(path, encoding="latin-1") as f:
                lines = logical_lines(f.read())
        except OSError:
            return
        header = os.path.basename(path)
        # One frame per open #if: [floor of the current branch, false floors
        # of the branches before it].
        stack = []
        tokens = []  # (token, floor) of the declarations text
        for line in lines:
            s = line.strip()
            floor = max([fr[0] for fr in stack] or [0])
            if s.startswith("#"):
                m = re.match(r"#\s*(\w+)\s*(.*)", s)
                if not m:
                    continue
                d, rest = m.group(1), m.group(2)
                if d in ("if", "ifdef", "ifndef"):
                    t, f = self.parse_expr(TOKEN.findall(rest)) if d == "if" else (0, 0)
                    stack.append([t, [f]])
                elif d == "elif" and stack:
                    t, f = self.parse_expr(TOKEN.findall(rest))
                    fr = stack[-1]
                    fr[0] = max([t] + fr[1])
                    fr[1].append(f)
                elif d == "else" and stack:
                    fr = stack[-1]
                    fr[0] = max(fr[1])
                elif d == "endif" and stack:
                    stack.pop()
                elif d == "define":
                    dm = re.match(r"(\w+)\s+(\S+)\s*$", rest)
                    if dm:
                        macro, val = dm.group(1), dm.group(2)
                        n = to_int(val)
                        if n is not None:
                            self.defines.setdefault(macro, []).append((n, floor))
                        elif re.fullmatch(r"[A-Za-z_]\w*", val):
                            self.declare(val, floor, header)
                continue
            for tok in re.findall(r"\w+|\S", s):
                tokens.append((tok, floor))
        for i in range(len(tokens) - 2):
            if tokens[i][0] in CALL_CONVS and tokens[i + 2][0] == "(" and \
                    re.fullmatch(r"[A-Za-z_]\w*", tokens[i + 1][0]):
                self.declare(tokens[i + 1][0], tokens[i + 1][1], header)

    def load(self, dirs):
        for d in dirs:
            path = os.path.join(d, "sdkddkver.h")
            try:
                with open(path, encoding="latin-1") as f:
                    for name, val in re.findall(
                            r"#define\s+((?:_WIN32_WINNT|NTDDI)_\w+)\s+(0x[0-9a-fA-F]+)", f.read()):
                        self.consts[name] = int(val, 16)
            except OSError:
                pass
        for path in header_paths(dirs):
            self.read(path)


def header_paths(dirs):
    """Every header under DIRS, in a fixed order."""
    for d in dirs:
        for root, subdirs, files in os.walk(d):
            subdirs.sort()
            for fn in sorted(files):
                if fn.endswith(".h"):
                    yield os.path.join(root, fn)


def header_table(compiler, cache):
    """The function -> (floor, header) table of the compiler's SDK headers,
    read again only when CACHE (if any) was made from other ones."""
    dirs = sdk_include_dirs(compiler)

    def read():
        hdr = Headers()
        hdr.load(dirs)
        return {fn: (fl, hdr.where[fn]) for fn, fl in hdr.floor.items()}

    if not cache:
        return read()
    # What the table depends on: the headers (names, sizes, times), the
    # compiler that names them and this script.
    stamp = [compiler, os.stat(__file__).st_mtime_ns]
    for path in header_paths(dirs):
        st = os.stat(path)
        stamp.append([path, st.st_size, st.st_mtime_ns])
    with open(cache + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(cache) as f:
                kept = json.load(f)
            if kept.get("stamp") == stamp:
                return {fn: tuple(v) for fn, v in kept["table"].items()}
        except (OSError, ValueError, AttributeError, KeyError):
            pass
        table = read()
        with open(cache + ".new", "w") as f:
            json.dump({"stamp": stamp, "table": table}, f)
        os.replace(cache + ".new", cache)
        return table


def headers_of(objdump, exe):
    try:
        return subprocess.run([objdump, "-p", exe], capture_output=True, text=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        die(f"check_imports: {objdump} -p {exe} failed: {e}")


def subsystem_version(out):
    """The (major, minor) subsystem version the PE header asks for."""
    major = re.search(r"MajorSubsystemVersion\s+(\d+)", out)
    minor = re.search(r"MinorSubsystemVersion\s+(\d+)", out)
    return (int(major.group(1)), int(minor.group(1))) if major and minor else None


def imports_of(out, exe):
    result, dll = [], None
    for line in out.splitlines():
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            dll = m.group(1)
            continue
        if not line.strip() and result and result[-1][0] == dll:
            dll = None  # the blank line after a DLL's list
            continue
        m = re.match(r"\t[0-9a-fA-F]+\s+\d+\s+([A-Za-z_]\w*)\s*$", line)
        if dll and m:
            result.append((dll, m.group(1)))
    if not result:
        die(f"check_imports: no imports found in {exe}")
    return sorted(set(result))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("exe")
    ap.add_argument("--oldest", default="0x0502",
                    help="oldest system as _WIN32_WINNT (0x0502: XP x64 / Server 2003)")
    ap.add_argument("--compiler", default="x86_64-w64-mingw32-g++-posix")
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    ap.add_argument("--expect", help="succeed only when this function (or DLL) is reported")
    ap.add_argument("--known-dlls", action="store_true",
                    help="also fail on an imported DLL outside the known DLLs")
    ap.add_argument("--cache", help="keep the headers' table in this file")
    a = ap.parse_args()
    oldest = int(a.oldest, 0)

    table = header_table(a.compiler, a.cache)
    out = headers_of(a.objdump, a.exe)
    imports = imports_of(out, a.exe)
    newer = [(dll, fn) + table[fn] for dll, fn in imports
             if table.get(fn, (0,))[0] > oldest]
    # Windows refuses to load a program whose header asks for a newer
    # subsystem version than its own.
    sub = subsystem_version(out)
    sub_newer = sub is not None and sub > (oldest >> 8, oldest & 0xff)
    if sub_newer:
        print(f"{os.path.basename(a.exe)}: subsystem version {sub[0]}.{sub[1]} is newer "
              f"than the oldest system's {oldest >> 8}.{oldest & 0xff}")
    unknown = sorted({dll for dll, _ in imports
                      if a.known_dlls and dll.lower().rsplit(".", 1)[0] not in KNOWN_DLLS})
    for dll in unknown:
        print(f"{os.path.basename(a.exe)}: imports {dll} at load time, which is not a known "
              f"DLL: the loader would look for it in the program's folder first")
    for dll, fn, floor, where in newer:
        print(f"{os.path.basename(a.exe)}: imports {fn} from {dll}, declared for "
              f"_WIN32_WINNT >= 0x{floor:04x} in {where} (oldest system: 0x{oldest:04x})")
    print(f"{os.path.basename(a.exe)}: {len(imports)} imports, {len(newer)} newer than "
          f"0x{oldest:04x}; {len(table)} functions known from the headers")
    if a.expect:
        if any(fn == a.expect for _, fn, _, _ in newer) or \
                any(dll.lower() == a.expect.lower() for dll in unknown):
            return 0
        print(f"check_imports: expected {a.expect} to be reported")
        return 1
    return 1 if newer or sub_newer or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
