#!/usr/bin/env python3
"""End-to-end cases for vux: arguments, input, exact standard output, status.
The expected output is literal text, here or in vux_cli/NAME.out beside
this file, so that any change to what vux prints fails a case.

Usage: vux_cli_test.py VUX HOMEPAGE
"""
import os
import re
import subprocess
import sys
import tempfile

import checklist

HERE = os.path.dirname(os.path.abspath(__file__))
VUX = sys.argv[1]
HOMEPAGE = sys.argv[2]

USAGE = (
    "vux --  Calculate entropy of file.  Call\n"
    "        with vux [options] [input-file]\n"
    "\n"
    "        Options:   -b   Treat input as a stream of bits\n"
    "                   -c   Print occurrence counts\n"
    "                   -f   Fold upper to lower case letters\n"
    "                   -u   Print this message\n"
    "\n"
    "Written by the vux developers.\n"
    f"   {HOMEPAGE}\n"
    "   October 20th, 1998\n"
)


def long_output(name):
    """The expected output kept in vux_cli/NAME.out, as Latin-1 text."""
    with open(os.path.join(HERE, "vux_cli", name + ".out"), "rb") as f:
        return f.read().decode("latin-1")


ALL_BYTES = bytes(range(256))
CRLF_SAMPLE = bytes([0x41, 0x0D, 0x0A, 0x42, 0x1A, 0x43])
MISSING = "/nonexistent/vux-input"
EMPTY = "Input is empty: nothing to analyse.\n"

REPORT_256 = (
    "Entropy = 8.000000 bits per byte.\n"
    "\n"
    "Optimum compression would reduce the size\n"
    "of this 256 byte file by 0 percent.\n"
    "\n"
    "Chi square distribution for 256 samples is 0.00, and randomly\n"
    "would exceed this value 99.99 percent of the times.\n"
    "\n"
    "Arithmetic mean value of data bytes is 127.5000 (127.5 = random).\n"
    "Monte Carlo value for Pi is 2.857142857 (error 9.05 percent).\n"
    "Serial correlation coefficient is 0.976654 (totally uncorrelated = 0.0).\n"
)

REPORT_256_BITS = (
    "Entropy = 1.000000 bits per bit.\n"
    "\n"
    "Optimum compression would reduce the size\n"
    "of this 2048 bit file by 0 percent.\n"
    "\n"
    "Chi square distribution for 2048 samples is 0.00, and randomly\n"
    "would exceed this value 75.00 percent of the times.\n"
    "\n"
    "Arithmetic mean value of data bits is 0.5000 (0.5 = random).\n"
    "Monte Carlo value for Pi is 2.857142857 (error 9.05 percent).\n"
    "Serial correlation coefficient is 0.000000 (totally uncorrelated = 0.0).\n"
)

TERSE_256 = (
    "0,File-bytes,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
    "1,256,8.000000,0.000000,127.500000,2.857143,0.976654\n"
)

ABC = (
    "Entropy = 1.584963 bits per byte.\n"
    "\n"
    "Optimum compression would reduce the size\n"
    "of this 3 byte file by 80 percent.\n"
    "\n"
    "Chi square distribution for 3 samples is 253.00, and randomly\n"
    "would exceed this value 50.00 percent of the times.\n"
    "\n"
    "Arithmetic mean value of data bytes is 98.0000 (127.5 = random).\n"
    "Monte Carlo value for Pi is undefined (fewer than six bytes).\n"
    "Serial correlation coefficient is -0.500000 (totally uncorrelated = 0.0).\n"
)

SIX_A = (
    "Entropy = 0.000000 bits per byte.\n"
    "\n"
    "Optimum compression would reduce the size\n"
    "of this 6 byte file by 100 percent.\n"
    "\n"
    "Chi square distribution for 6 samples is 1530.00, and randomly\n"
    "would exceed this value 0.01 percent of the times.\n"
    "\n"
    "Arithmetic mean value of data bytes is 65.0000 (127.5 = random).\n"
    "Monte Carlo value for Pi is 4.000000000 (error 27.32 percent).\n"
    "Serial correlation coefficient is undefined (all values equal!).\n"
)

CRLF_TERSE = (
    "0,File-bytes,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
    "1,6,2.584963,250.000000,41.166667,4.000000,-0.187210\n"
)

# name, arguments ({file} is the input file), input bytes, where the input
# goes ("file", "stdin" or None), expected standard output (str is Latin-1,
# or long_output() for the long ones), expected exit status.
CASES = [
    ("usage", ["-u"], None, None,
     USAGE, 0),
    ("usage_upper", ["-U"], None, None,
     USAGE, 0),
    ("usage_question", ["-?"], None, None,
     USAGE, 0),
    ("unknown_letter", ["-x", MISSING], None, None,
     USAGE, 0),
    ("double_dash", ["--", MISSING], None, None,
     USAGE, 0),
    ("dash_inside", ["-b-c", MISSING], None, None,
     USAGE, 0),
    ("usage_before_missing_file", ["-u", MISSING], None, None,
     USAGE, 0),
    ("usage_combined", ["-bu", MISSING], None, None,
     USAGE, 0),
    ("two_files", ["a", "b"], None, None,
     "Duplicate file name.\n" + USAGE, 2),
    ("option_after_file", ["{file}", "-b"], ALL_BYTES, "file",
     "Duplicate file name.\n" + USAGE, 2),
    ("missing_file", [MISSING], None, None,
     "Cannot open file /nonexistent/vux-input\n", 2),
    ("empty_name", [""], None, None,
     "Cannot open file \n", 2),
    ("directory", ["/"], None, None,
     "Cannot read file /: Is a directory\n", 2),
    ("unreadable_device", ["/proc/self/mem"], None, None,
     "Cannot read file /proc/self/mem: Input/output error\n", 2),
    ("empty_stdin", [], b"", "stdin",
     EMPTY, 2),
    ("empty_file", ["{file}"], b"", "file",
     EMPTY, 2),
    ("empty_terse", ["-t", "{file}"], b"", "file",
     EMPTY, 2),
    ("all_bytes_file", ["{file}"], ALL_BYTES, "file",
     REPORT_256, 0),
    ("all_bytes_stdin", [], ALL_BYTES, "stdin",
     REPORT_256, 0),
    ("lone_dash_stdin", ["-"], ALL_BYTES, "stdin",
     REPORT_256, 0),
    ("lone_dash_then_file", ["-", "{file}"], ALL_BYTES, "file",
     REPORT_256, 0),
    ("all_bytes_bits", ["-b", "{file}"], ALL_BYTES, "file",
     REPORT_256_BITS, 0),
    ("upper_case_option", ["-B", "{file}"], ALL_BYTES, "file",
     REPORT_256_BITS, 0),
    ("terse", ["-t", "{file}"], ALL_BYTES, "file",
     TERSE_256, 0),
    ("terse_counts", ["-tc", "{file}"], ALL_BYTES, "file",
     long_output("terse_counts"), 0),
    ("terse_counts_bits", ["-t", "-c", "-b", "{file}"], ALL_BYTES, "file",
     (
         "0,File-bits,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
         "1,2048,1.000000,0.000000,0.500000,2.857143,0.000000\n"
         "2,Value,Occurrences,Fraction\n"
         "3,0,1024,0.500000\n"
         "3,1,1024,0.500000\n"), 0),
    ("prose_table", ["-c", "{file}"], bytes([200, 9, 160, 65]), "file",
     (
         "Value Char Occurrences Fraction\n"
         "  9                1   0.250000\n"
         " 65   A            1   0.250000\n"
         "160                1   0.250000\n"
         "200   \xc8            1   0.250000\n"
         "\n"
         "Total:             4   1.000000\n"
         "\n"
         "Entropy = 2.000000 bits per byte.\n"
         "\n"
         "Optimum compression would reduce the size\n"
         "of this 4 byte file by 75 percent.\n"
         "\n"
         "Chi square distribution for 4 samples is 252.00, and randomly\n"
         "would exceed this value 50.00 percent of the times.\n"
         "\n"
         "Arithmetic mean value of data bytes is 108.5000 (127.5 = random).\n"
         "Monte Carlo value for Pi is undefined (fewer than six bytes).\n"
         "Serial correlation coefficient is -0.896218 (totally uncorrelated = 0.0).\n"), 0),
    # The Char column at the edges of the visible ranges 33-126 and 161-255.
    ("prose_table_edges", ["-c", "{file}"], bytes([31, 32, 126, 127, 159, 160, 161, 255]), "file",
     (
         "Value Char Occurrences Fraction\n"
         " 31                1   0.125000\n"
         " 32                1   0.125000\n"
         "126   ~            1   0.125000\n"
         "127                1   0.125000\n"
         "159                1   0.125000\n"
         "160                1   0.125000\n"
         "161   \xa1            1   0.125000\n"
         "255   \xff            1   0.125000\n"
         "\n"
         "Total:             8   1.000000\n"
         "\n"
         "Entropy = 3.000000 bits per byte.\n"
         "\n"
         "Optimum compression would reduce the size\n"
         "of this 8 byte file by 62 percent.\n"
         "\n"
         "Chi square distribution for 8 samples is 248.00, and randomly\n"
         "would exceed this value 50.00 percent of the times.\n"
         "\n"
         "Arithmetic mean value of data bytes is 131.3750 (127.5 = random).\n"
         "Monte Carlo value for Pi is 4.000000000 (error 27.32 percent).\n"
         "Serial correlation coefficient is 0.087539 (totally uncorrelated = 0.0).\n"), 0),
    ("prose_table_bits", ["-bc", "{file}"], bytes([0xFF, 0x00]), "file",
     (
         "Value Char Occurrences Fraction\n"
         "  0                8   0.500000\n"
         "  1                8   0.500000\n"
         "\n"
         "Total:            16   1.000000\n"
         "\n"
         "Entropy = 1.000000 bits per bit.\n"
         "\n"
         "Optimum compression would reduce the size\n"
         "of this 16 bit file by 0 percent.\n"
         "\n"
         "Chi square distribution for 16 samples is 0.00, and randomly\n"
         "would exceed this value 75.00 percent of the times.\n"
         "\n"
         "Arithmetic mean value of data bits is 0.5000 (0.5 = random).\n"
         "Monte Carlo value for Pi is undefined (fewer than six bytes).\n"
         "Serial correlation coefficient is 0.750000 (totally uncorrelated = 0.0).\n"), 0),
    ("fewer_than_six", ["{file}"], b"abc", "file",
     ABC, 0),
    ("fewer_than_six_terse", ["-t", "{file}"], b"abc", "file",
     (
         "0,File-bytes,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
         "1,3,1.584963,253.000000,98.000000,-100000.000000,-0.500000\n"), 0),
    ("all_equal", [], b"AAAAAA", "stdin",
     SIX_A, 0),
    ("all_equal_terse", ["-t"], b"AAAAAA", "stdin",
     (
         "0,File-bytes,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
         "1,6,0.000000,1530.000000,65.000000,4.000000,-100000.000000\n"), 0),
    # Standard input is read byte for byte, exactly like a file.
    ("no_text_mode_stdin", ["-t"], CRLF_SAMPLE, "stdin",
     CRLF_TERSE, 0),
    ("no_text_mode_file", ["-t", "{file}"], CRLF_SAMPLE, "file",
     CRLF_TERSE, 0),
    # Folding: A-Z and the Latin-1 capitals become lower case; 0xD7, 0xDF,
    # 0xF7, 0xFF, digits and lower case stay.
    ("fold", ["-f", "-t", "-c", "{file}"], b"AZaz\xc0\xde\xd7\xdf\xf7\xff09", "file",
     long_output("fold"), 0),
    ("no_fold", ["-t", "{file}"], b"AZaz", "file",
     (
         "0,File-bytes,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
         "1,4,2.000000,252.000000,93.500000,-100000.000000,-0.379018\n"), 0),
    # With -b -f, 0x41 (two one-bits) is folded to 0x61 (three) before counting.
    ("fold_bits", ["-bft", "-c", "{file}"], b"AAAAAA", "file",
     (
         "0,File-bits,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
         "1,48,0.954434,3.000000,0.375000,4.000000,-0.066667\n"
         "2,Value,Occurrences,Fraction\n"
         "3,0,30,0.625000\n"
         "3,1,18,0.375000\n"), 0),
]


def run_case(name, args, data, where, expected, status, workdir):
    path = os.path.join(workdir, name)
    if where == "file":
        with open(path, "wb") as f:
            f.write(data)
    argv = [VUX] + [a.replace("{file}", path) for a in args]
    stdin = data if where == "stdin" else b""
    result = subprocess.run(argv, input=stdin, capture_output=True, timeout=60)
    expected_bytes = expected.encode("latin-1")
    failures = []
    if result.stdout != expected_bytes:
        failures.append(f"stdout:\n{result.stdout!r}\nexpected:\n{expected_bytes!r}")
    if result.returncode != status:
        failures.append(f"status {result.returncode}, expected {status}")
    if result.stderr:
        failures.append(f"unexpected stderr {result.stderr!r}")
    return failures


def folded_letters():
    """The upper-case letters as the manual page gives them for -f: every
    "X to Y" range in the paragraph of the option."""
    with open(os.path.join(HERE, "..", "vux", "vux.1"), encoding="utf-8") as f:
        page = f.read()
    paragraph = page[page.index(".B \\-f\n"):].split(".TP", 1)[0]
    ranges = re.findall(r"\b(0x[0-9A-Fa-f]{2}|[A-Z]) to (0x[0-9A-Fa-f]{2}|[A-Z])\b", paragraph)
    value = lambda text: int(text, 16) if text.startswith("0x") else ord(text)
    letters = {c for low, high in ranges for c in range(value(low), value(high) + 1)}
    return ranges, letters


def run_fold_table(workdir):
    """With -f, every byte value from 0 to 255 once: each upper-case letter of
    the manual page counts as its lower-case form, 0x20 above it, and every
    other value as itself."""
    ranges, upper = folded_letters()
    if len(ranges) != 3:
        return [f"the manual page gives {ranges} for -f, not three ranges"]
    path = os.path.join(workdir, "fold_table")
    with open(path, "wb") as f:
        f.write(ALL_BYTES)
    result = subprocess.run([VUX, "-ftc", path], capture_output=True, timeout=60)
    counts = {}
    for line in result.stdout.decode("latin-1").splitlines():
        fields = line.split(",")
        if fields[0] == "3":
            counts[int(fields[1])] = int(fields[2])
    want = {v: 0 if v in upper else 2 if v - 0x20 in upper else 1 for v in range(256)}
    wrong = [f"{v:#04x}: {counts.get(v)} not {want[v]}" for v in range(256) if counts.get(v) != want[v]]
    return ([f"status {result.returncode}"] if result.returncode else []) + wrong


def run_full_output(workdir):
    """A report that cannot be written: status 2 and a line on stderr."""
    path = os.path.join(workdir, "full")
    with open(path, "wb") as f:
        f.write(ALL_BYTES)
    failures = []
    for args in (["-u"], [path], ["-tc", path]):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([VUX] + args, stdout=full, stderr=subprocess.PIPE, timeout=60)
        if result.returncode != 2:
            failures.append(f"{args}: status {result.returncode}, expected 2")
        if result.stderr != b"vux: cannot write standard output: No space left on device\n":
            failures.append(f"{args}: stderr {result.stderr!r}")
    return failures


def main():
    with tempfile.TemporaryDirectory() as workdir:
        results = [(c[0], run_case(*c, workdir)) for c in CASES]
        results.append(("fold_table", run_fold_table(workdir)))
        results.append(("full_output", run_full_output(workdir)))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
