"""python -m vux [-b] [-f] [--json] FILE...

The figures of each file as vux -t prints them: the header record once and
a record 1 a file, in the order given, with the same digits. --json prints
a JSON object a line instead, with the file's name and every figure as the
double itself (null where undefined). "-" is standard input.

A file that cannot be read, or that is empty (vux has nothing to analyse),
gets a message on standard error and no record; the others are still
printed, and the status is then 2.
"""
import argparse
import json
import os
import sys
from typing import Optional, Sequence, TextIO

from . import Figures, State, analyse_file

PROGRAM = "python -m vux"
# What vux -t prints for an undefined figure.
UNDEFINED = -100000.0
# Standard input is read this many bytes at a time.
READ_SIZE = 1 << 20


def terse_header(bits: bool) -> str:
    unit = "bit" if bits else "byte"
    return "0,File-%ss,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation" % unit


def terse_record(f: Figures) -> str:
    figures = [f.entropy, f.chi_square, f.mean, f.monte_carlo_pi, f.serial_correlation]
    return ",".join(["1", str(f.samples)] + ["%f" % (UNDEFINED if v is None else v) for v in figures])


def json_record(name: str, f: Figures) -> str:
    record = {"file": name, "samples": f.samples}
    for key in ("entropy", "chi_square", "p_value", "probability", "mean", "monte_carlo_pi",
                "serial_correlation"):
        record[key] = getattr(f, key)
    return json.dumps(record)


def standard_input_figures(bits: bool, fold: bool) -> Figures:
    state = State(bits=bits, fold=fold)
    while True:
        data = sys.stdin.buffer.read(READ_SIZE)
        if not data:
            return state.figures()
        state.update(data)


def figures_of(name: str, bits: bool, fold: bool) -> Figures:
    if name == "-":
        return standard_input_figures(bits, fold)
    return analyse_file(name, bits=bits, fold=fold)


def parse(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Print the figures of each file as vux -t does.")
    parser.add_argument("-b", "--bits", action="store_true",
                        help="analyse bits, eight samples a byte, as vux -b")
    parser.add_argument("-f", "--fold", action="store_true",
                        help="fold upper-case Latin-1 letters to lower case first, as vux -f")
    parser.add_argument("--json", action="store_true",
                        help="a JSON object a file, a line each, instead of vux's records")
    parser.add_argument("files", nargs="+", metavar="FILE", help='a file to analyse ("-": standard input)')
    return parser.parse_args(argv)


def message(name: str, text: str) -> None:
    print("%s: %s: %s" % (PROGRAM, name, text), file=sys.stderr)


def run(args: argparse.Namespace, out: TextIO) -> int:
    """Prints each file's record as soon as it is had; the status."""
    status = 0
    if not args.json:
        print(terse_header(args.bits), file=out, flush=True)
    for name in args.files:
        try:
            f = figures_of(name, args.bits, args.fold)
        except OSError as e:
            message(name, e.strerror or str(e))
            status = 2
            continue
        except ValueError as e:  # a name with a NUL byte in it
            message(name, str(e))
            status = 2
            continue
        if f.samples == 0:
            message(name, "the input is empty: nothing to analyse")
            status = 2
            continue
        print(json_record(name, f) if args.json else terse_record(f), file=out, flush=True)
    return status


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse(argv)
    try:
        return run(args, sys.stdout)
    except OSError as e:
        # What is left unwritten is dropped, so that the exit does not try
        # the output again.
        sys.stdout = open(os.devnull, "w")
        if not isinstance(e, BrokenPipeError):  # a reader that has gone wants no message
            print("%s: cannot write standard output: %s" % (PROGRAM, e.strerror or e), file=sys.stderr)
        return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
