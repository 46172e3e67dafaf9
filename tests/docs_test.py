#!/usr/bin/env python3
"""Every example in the README and the manual pages, run as written: each
"$ " line of an example block is a shell command, and the lines after it are
its exact standard output. A document's examples run in order in one fresh
directory; an "export" among them holds for the commands after it, as in one
shell. The README's examples find the programs where the README says they
are (build/bin, through its own export of PATH); the manual pages' examples
find them first on PATH, as after an install.

The rules the documents state in words are run too: which arguments print
the usage text, what a lone - does, and how padgen turns its number into a
count. The manual pages must render without a single warning, and at 80
columns every literal text a script may match must stand on one line,
unbroken and with plain ASCII hyphens.

Usage: docs_test.py SOURCE-DIRECTORY BUILD-DIRECTORY PROGRAM-DIRECTORY
"""
import os
import re
import subprocess
import sys
import tempfile
from fractions import Fraction

import checklist

SOURCE, BUILD, BIN = (os.path.abspath(a) for a in sys.argv[1:4])
VUX = os.path.join(BIN, "vux")
PADGEN = os.path.join(BIN, "padgen")
MAN_PAGES = ["vux/vux.1", "padgen/padgen.1", "vuxmap/vuxmap.1"]


def readme_blocks(text):
    return re.findall(r"^```console\n(.*?)^```", text, flags=re.S | re.M)


def roff_text(line):
    return line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")


def man_blocks(text):
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE", text, flags=re.S | re.M)
    return ["\n".join(roff_text(l) for l in b.splitlines()) + "\n" for b in blocks]


def examples(block):
    """(command, expected output) pairs of one block."""
    pairs = []
    for line in block.splitlines():
        if line.startswith("$ "):
            pairs.append([line[2:], ""])
        elif pairs:
            pairs[-1][1] += line + "\n"
    return pairs


def run_document(name, blocks, on_path):
    """Failures of a document's examples; a document without any fails.
    With on_path the programs are first on PATH; without, the directory
    holds the build as "build", and the document must find them itself."""
    failures, count, exports = [], 0, []
    env = dict(os.environ)
    if on_path:
        env["PATH"] = f"{BIN}:{env['PATH']}"
    with tempfile.TemporaryDirectory() as work:
        os.symlink(BUILD, os.path.join(work, "build"))
        for block in blocks:
            for command, expected in examples(block):
                count += 1
                # Within the test's own limit in ctest, so that a hang is
                # reported as this command's.
                r = subprocess.run(["bash", "-c", "".join(exports) + command], cwd=work, env=env,
                                   capture_output=True, timeout=120)
                if command.startswith("export "):
                    exports.append(command + "\n")
                # padgen ends its line with a carriage return and a line feed.
                got = r.stdout.decode("latin-1").replace("\r\n", "\n")
                if got != expected:
                    failures.append(f"{name}: $ {command}\n got:\n{got}\n expected:\n{expected}")
    return failures if count else [f"{name}: no examples found"]


def render_warnings(page):
    r = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(SOURCE, page)],
                       capture_output=True, timeout=60)
    if r.returncode != 0 or r.stderr:
        return [f"{page} does not render cleanly:\n{r.stderr.decode()}"]
    return []


def rendered(page):
    """The page as man shows it at 80 columns in a UTF-8 locale, where a
    hyphen that groff adds or a minus sign would not be plain ASCII."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    env.pop("MAN_KEEP_FORMATTING", None)
    try:
        r = subprocess.run(["man", "-l", os.path.join(SOURCE, page)], env=env,
                           capture_output=True, timeout=60)
    except FileNotFoundError:
        return "(man is not installed: it comes with man-db)"
    text = r.stdout.decode("utf-8", "replace")
    # Overstrikes and colours, should this man keep them.
    return re.sub(r"\x1b\[[0-9;]*m", "", re.sub(r".\x08", "", text))


def program_lines(argv, stdin=b"", cwd=None):
    r = subprocess.run(argv, input=stdin, capture_output=True, timeout=60, cwd=cwd)
    return r.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()


def page_literals():
    """(page, literal) pairs: the headers of the terse records, the
    undefined figure and the messages, each as the program prints it."""
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        with open(data, "wb") as f:
            f.write(bytes(range(256)))
        vux = [program_lines([VUX, "-t", data])[0],
               program_lines([VUX, "-bt", data])[0],
               program_lines([VUX, "-ct", data])[2],
               program_lines([VUX, "-bt"], stdin=bytes(1000))[1].split(",")[-1],
               program_lines([VUX, data, data])[0]]
        padgen = [program_lines([PADGEN], cwd=work)[0],
                  program_lines([PADGEN, "100000"], cwd=work)[0],
                  program_lines([PADGEN, "-5"], cwd=work)[0]]
    return [("vux/vux.1", t) for t in vux] + [("padgen/padgen.1", t) for t in padgen]


def unbroken_literals():
    failures, pages = [], {}
    for page, literal in page_literals():
        if page not in pages:
            pages[page] = rendered(page).splitlines()
        lines = pages[page]
        if not any(literal in line for line in lines):
            failures.append(f"{page} at 80 columns has no line holding {literal!r}")
        elif any(len(line) > 80 for line in lines if literal in line):
            failures.append(f"{page} at 80 columns runs past the width at {literal!r}")
    return failures


def run_vux(args, stdin=b""):
    r = subprocess.run([VUX] + args, input=stdin, capture_output=True, timeout=60)
    return r.stdout, r.returncode


def usage_rules():
    """An option letter outside b, c, f, t (either case) prints the usage
    text with status 0 and ends the options, so the file after it is never
    opened; -- is such a letter, not an end of options. An option after the
    file name counts as a second file name."""
    failures = []
    usage, status = run_vux(["-u"])
    if status != 0 or not usage.startswith(b"vux --"):
        return [f"vux -u: status {status}, output {usage[:40]!r}"]
    missing = "no-such-file"
    letters = [bytes([c]) for c in range(0x21, 0x7F) if chr(c) not in "bcftBCFT"] + [b"\xe9"]
    cases = [b"-" + c for c in letters] + [b"--", b"-bu", b"-ub", b"-b-c", b"-bc?"]
    for arg in cases:
        got = run_vux([arg, missing])
        if got != (usage, 0):
            failures.append(f"vux {arg!r} {missing}: status {got[1]}, output {got[0][:60]!r}")
    got = run_vux([missing, "-b"])
    if got != (b"Duplicate file name.\n" + usage, 2):
        failures.append(f"vux {missing} -b: status {got[1]}, output {got[0][:60]!r}")
    return failures


def lone_dash():
    """A lone - is skipped: alone, standard input is read because no file is
    named; before a file name, that file is read."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        content = bytes((i * 7919) % 251 for i in range(5000))
        with open(data, "wb") as f:
            f.write(content)
        for options in ([], ["-t"], ["-bc"]):
            expected = run_vux(options + [data])
            cases = [(options + ["-"], content),
                     (options + ["-", data], b"other input"),
                     (["-"] + options + ["-", data], b""),
                     (options + ["-", "-"], content)]
            for args, stdin in cases:
                got = run_vux(args, stdin)
                if got != expected or expected[1] != 0:
                    failures.append(f"vux {' '.join(args)} (standard input of {len(stdin)} bytes): "
                                    f"status {got[1]}, not the figures of the file")
    return failures


def padgen_count(text):
    """padgen's count for a decimal number, as the documents state it: the
    digits past the 18th significant one count as zeros; the number is
    rounded to a whole one, a half to the even one; a number beyond the
    signed 64-bit range counts as 0; only the low 32 bits of the result
    count, read as a signed 32-bit number."""
    m = re.fullmatch(r"([+-]?)(\d*)\.?(\d*)(?:[eE]([+-]?\d+))?", text)
    sign, whole, fraction, exponent = m.groups()
    digits, significant = "", 0
    for d in whole + fraction:
        if significant or d != "0":
            significant += 1
        digits += d if significant <= 18 else "0"
    value = Fraction(int(digits or "0"), 10 ** len(fraction)) * Fraction(10) ** int(exponent or "0")
    k = round(-value if sign == "-" else value)  # Python rounds a half to even
    if not -2**63 <= k < 2**63:
        k = 0
    n = k & 0xFFFFFFFF
    return n - 2**32 if n & 0x80000000 else n


def size_rule():
    """padgen with counts chosen so that each part of the rule decides the
    outcome, against the rule worked out above."""
    texts = ["4294967297", "4294967396", "8589934692", "-4294967295", "4.294967396e9",
             "4294967298.5", "4294967299.5", "2.5000000000000000001", "3.5000000000000000001",
             "1000000005781586027", "9223372036854775808", "4294967296", "1e19", "-1e19",
             "2147483648", "4294967295", "-5", "100"]
    failures = []
    for text in texts:
        n = padgen_count(text)
        with tempfile.TemporaryDirectory() as work:
            pad = os.path.join(work, "pad.txt")
            with open(pad, "wb") as f:
                f.write(b"earlier pad")
            r = subprocess.run([PADGEN, text], cwd=work, capture_output=True, timeout=60)
            line = r.stdout.decode("latin-1")
            size = os.path.getsize(pad)
        if n < 0:
            expected = (f"Size {n} is out of range (1 to 2147483647), nothing written\r\n", 2, 11)
        elif n == 0:
            expected = ("No command line size specified, default 1 meg written\r\n", 0, 1048576)
        else:
            expected = (f"User specified {n} bytes written\r\n", 0, n)
        if (line, r.returncode, size) != expected:
            failures.append(f"padgen {text}: {line!r}, status {r.returncode}, pad.txt of {size} bytes;"
                            f" expected {expected[0]!r}, status {expected[1]}, {expected[2]} bytes")
    return failures


def main():
    results = []
    if os.path.realpath(BIN) != os.path.realpath(os.path.join(BUILD, "bin")):
        results.append(("the programs are in build/bin", [f"they are in {BIN}"]))
    with open(os.path.join(SOURCE, "README.md")) as f:
        blocks = readme_blocks(f.read())
    # The Python section's examples need the module, which a build without
    # pybind11 or under the sanitizers does not have.
    if not os.path.isdir(os.path.join(BUILD, "python", "vux")):
        print("note README.md's Python examples skipped: this build has no Python module")
        blocks = [b for b in blocks if "import vux" not in b and "PYTHONPATH" not in b]
    results.append(("README.md examples", run_document("README.md", blocks, on_path=False)))
    for page in MAN_PAGES:
        with open(os.path.join(SOURCE, page)) as f:
            results.append((f"{page} examples", run_document(page, man_blocks(f.read()), on_path=True)))
        results.append((f"{page} renders", render_warnings(page)))
    results.append(("literal texts unbroken at 80 columns", unbroken_literals()))
    results.append(("the usage rules of vux", usage_rules()))
    results.append(("a lone - for vux", lone_dash()))
    results.append(("the size rule of padgen", size_rule()))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
