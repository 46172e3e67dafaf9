#!/usr/bin/env python3
"""End-to-end cases for vux: arguments, input, exact standard output, status.

Usage: vux_cli_test.py VUX HOMEPAGE
"""
import os
import subprocess
import sys
import tempfile

import checklist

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


def prose(unit, total, entropy, percent, chi, prob, mean, pi, serial):
    """The prose report; pi and serial are the printed texts after 'is '."""
    random_mean = "0.5" if unit == "bit" else "127.5"
    return (
        f"Entropy = {entropy} bits per {unit}.\n"
        "\nOptimum compression would reduce the size\n"
        f"of this {total} {unit} file by {percent} percent.\n\n"
        f"Chi square distribution for {total} samples is {chi}, and randomly\n"
        f"would exceed this value {prob} percent of the times.\n\n"
        f"Arithmetic mean value of data {unit}s is {mean} ({random_mean} = random).\n"
        f"Monte Carlo value for Pi is {pi}.\n"
        f"Serial correlation coefficient is {serial}.\n"
    )


def terse(unit, total, figures):
    return (
        f"0,File-{unit}s,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
        f"1,{total},{figures}\n"
    )


def terse_table(counts, rows):
    total = sum(counts.values())
    lines = ["2,Value,Occurrences,Fraction\n"]
    for v in range(rows):
        c = counts.get(v, 0)
        lines.append(f"3,{v},{c},{c / total:f}\n")
    return "".join(lines)


ALL_BYTES = bytes(range(256))
REPORT_256 = prose("byte", 256, "8.000000", 0, "0.00", "99.99", "127.5000",
                   "2.857142857 (error 9.05 percent)", "0.976654 (totally uncorrelated = 0.0)")
REPORT_256_BITS = prose("bit", 2048, "1.000000", 0, "0.00", "75.00", "0.5000",
                        "2.857142857 (error 9.05 percent)", "0.000000 (totally uncorrelated = 0.0)")
TERSE_256 = terse("byte", 256, "8.000000,0.000000,127.500000,2.857143,0.976654")
ABC = prose("byte", 3, "1.584963", 80, "253.00", "50.00", "98.0000",
            "undefined (fewer than six bytes)", "-0.500000 (totally uncorrelated = 0.0)")
SIX_A = prose("byte", 6, "0.000000", 100, "1530.00", "0.01", "65.0000",
              "4.000000000 (error 27.32 percent)", "undefined (all values equal!)")
EMPTY = "Input is empty: nothing to analyse.\n"
CRLF_SAMPLE = bytes([0x41, 0x0D, 0x0A, 0x42, 0x1A, 0x43])
CRLF_TERSE = terse("byte", 6, "2.584963,250.000000,41.166667,4.000000,-0.187210")
TABLE_4 = (
    "Value Char Occurrences Fraction\n"
    "  9                1   0.250000\n"
    " 65   A            1   0.250000\n"
    "160                1   0.250000\n"
    "200   \xc8            1   0.250000\n"
    "\nTotal:             4   1.000000\n\n"
)
MISSING = "/nonexistent/vux-input"

# name, arguments ({file} is the input file), input bytes, where the input
# goes ("file", "stdin" or None), expected standard output (str is Latin-1),
# expected exit status.
CASES = [
    ("usage", ["-u"], None, None, USAGE, 0),
    ("usage_upper", ["-U"], None, None, USAGE, 0),
    ("usage_question", ["-?"], None, None, USAGE, 0),
    ("unknown_letter", ["-x", MISSING], None, None, USAGE, 0),
    ("double_dash", ["--", MISSING], None, None, USAGE, 0),
    ("dash_inside", ["-b-c", MISSING], None, None, USAGE, 0),
    ("usage_before_missing_file", ["-u", MISSING], None, None, USAGE, 0),
    ("usage_combined", ["-bu", MISSING], None, None, USAGE, 0),
    ("two_files", ["a", "b"], None, None, "Duplicate file name.\n" + USAGE, 2),
    ("option_after_file", ["{file}", "-b"], ALL_BYTES, "file", "Duplicate file name.\n" + USAGE, 2),
    ("missing_file", [MISSING], None, None, f"Cannot open file {MISSING}\n", 2),
    ("empty_name", [""], None, None, "Cannot open file \n", 2),
    ("directory", ["/"], None, None, "Cannot read file /: Is a directory\n", 2),
    ("unreadable_device", ["/proc/self/mem"], None, None,
     "Cannot read file /proc/self/mem: Input/output error\n", 2),
    ("empty_stdin", [], b"", "stdin", EMPTY, 2),
    ("empty_file", ["{file}"], b"", "file", EMPTY, 2),
    ("empty_terse", ["-t", "{file}"], b"", "file", EMPTY, 2),
    ("all_bytes_file", ["{file}"], ALL_BYTES, "file", REPORT_256, 0),
    ("all_bytes_stdin", [], ALL_BYTES, "stdin", REPORT_256, 0),
    ("lone_dash_stdin", ["-"], ALL_BYTES, "stdin", REPORT_256, 0),
    ("lone_dash_then_file", ["-", "{file}"], ALL_BYTES, "file", REPORT_256, 0),
    ("all_bytes_bits", ["-b", "{file}"], ALL_BYTES, "file", REPORT_256_BITS, 0),
    ("upper_case_option", ["-B", "{file}"], ALL_BYTES, "file", REPORT_256_BITS, 0),
    ("terse", ["-t", "{file}"], ALL_BYTES, "file", TERSE_256, 0),
    ("terse_counts", ["-tc", "{file}"], ALL_BYTES, "file",
     TERSE_256 + terse_table({v: 1 for v in range(256)}, 256), 0),
    ("terse_counts_bits", ["-t", "-c", "-b", "{file}"], ALL_BYTES, "file",
     terse("bit", 2048, "1.000000,0.000000,0.500000,2.857143,0.000000")
     + terse_table({0: 1024, 1: 1024}, 2), 0),
    ("prose_table", ["-c", "{file}"], bytes([200, 9, 160, 65]), "file",
     TABLE_4 + prose("byte", 4, "2.000000", 75, "252.00", "50.00", "108.5000",
                     "undefined (fewer than six bytes)", "-0.896218 (totally uncorrelated = 0.0)"), 0),
    ("prose_table_bits", ["-bc", "{file}"], bytes([0xFF, 0x00]), "file",
     "Value Char Occurrences Fraction\n"
     "  0                8   0.500000\n"
     "  1                8   0.500000\n"
     "\nTotal:            16   1.000000\n\n"
     + prose("bit", 16, "1.000000", 0, "0.00", "75.00", "0.5000",
             "undefined (fewer than six bytes)", "0.750000 (totally uncorrelated = 0.0)"), 0),
    ("fewer_than_six", ["{file}"], b"abc", "file", ABC, 0),
    ("fewer_than_six_terse", ["-t", "{file}"], b"abc", "file",
     terse("byte", 3, "1.584963,253.000000,98.000000,-100000.000000,-0.500000"), 0),
    ("all_equal", [], b"AAAAAA", "stdin", SIX_A, 0),
    ("all_equal_terse", ["-t"], b"AAAAAA", "stdin",
     terse("byte", 6, "0.000000,1530.000000,65.000000,4.000000,-100000.000000"), 0),
    # Standard input is read byte for byte, exactly like a file.
    ("no_text_mode_stdin", ["-t"], CRLF_SAMPLE, "stdin", CRLF_TERSE, 0),
    ("no_text_mode_file", ["-t", "{file}"], CRLF_SAMPLE, "file", CRLF_TERSE, 0),
    # Folding: A-Z and the Latin-1 capitals become lower case; 0xD7, 0xDF,
    # 0xF7, 0xFF, digits and lower case stay.
    ("fold", ["-f", "-t", "-c", "{file}"], b"AZaz\xc0\xde\xd7\xdf\xf7\xff09", "file",
     terse("byte", 12, "3.251629,329.333333,163.416667,2.000000,0.574084")
     + terse_table({0x61: 2, 0x7A: 2, 0xE0: 1, 0xFE: 1, 0xD7: 1, 0xDF: 1, 0xF7: 1, 0xFF: 1,
                    0x30: 1, 0x39: 1}, 256), 0),
    ("no_fold", ["-t", "{file}"], b"AZaz", "file",
     terse("byte", 4, "2.000000,252.000000,93.500000,-100000.000000,-0.379018"), 0),
    # With -b -f, 0x41 (two one-bits) is folded to 0x61 (three) before counting.
    ("fold_bits", ["-bft", "-c", "{file}"], b"AAAAAA", "file",
     terse("bit", 48, "0.954434,3.000000,0.375000,4.000000,-0.066667")
     + terse_table({0: 30, 1: 18}, 2), 0),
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
        results.append(("full_output", run_full_output(workdir)))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
