"""python -m vux against the built vux -t, from a table of cases: the same
header and records to the byte, file by file, in every mode; its JSON
records the very doubles behind those digits; messages and statuses for
the files it cannot analyse.

Run by ctest with the package importable and VUX naming the program:
python3 -m pytest tests/python_main_test.py
"""
import json
import os
import random
import subprocess
import sys

import pytest

import vux

VUX = os.environ["VUX"]

TEXT = b"".join(b"%d The Quick Brown Fox \xc0\xde\xd7 %d\n" % (k, k * k) for k in range(2000))
# name, bytes: a record of each kind, with every undefined figure.
FILES = {
    "random.bin": random.Random(11).randbytes(65537),
    "text.txt": TEXT,
    "zeros": bytes(1000),  # no serial correlation
    "five": b"\x01\x02\x03\x04\x05",  # no Monte Carlo point
    "one": b"A",
}
MODES = {"bytes": [], "bits": ["--bits"], "fold": ["-f"], "bits fold": ["-b", "--fold"]}


def run(argv, data=None, cwd=None):
    return subprocess.run(argv, input=data, capture_output=True, timeout=60, cwd=cwd)


def module(args, data=None, cwd=None):
    return run([sys.executable, "-m", "vux"] + args, data, cwd)


def vux_terse(path, options):
    flags = "-t" + ("b" if "bits" in options else "") + ("f" if "fold" in options else "")
    r = run([VUX, flags, str(path)])
    assert r.returncode == 0, r.stdout
    return r.stdout.decode().splitlines()


@pytest.fixture
def files(tmp_path):
    for name, data in FILES.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "empty").write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize("mode", MODES)
def test_the_records_are_those_of_vux(files, mode):
    options = MODES[mode]
    names = list(FILES)
    expected = [vux_terse(files / names[0], mode.split())[0]]
    expected += [vux_terse(files / name, mode.split())[1] for name in names]
    r = module(options + names, cwd=files)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == "".join(line + "\n" for line in expected)

    r = module(options + ["--json"] + names, cwd=files)
    assert (r.returncode, r.stderr) == (0, b"")
    records = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert [record["file"] for record in records] == names
    for record, line in zip(records, expected[1:]):
        f = vux.analyse_file(files / record["file"], bits="bits" in mode, fold="fold" in mode)
        assert {k: v for k, v in record.items() if k != "file"} == \
            {k: v for k, v in f._asdict().items() if k not in ("bits", "fold", "counts")}
        # The digits vux prints come from these doubles.
        figures = [record[k] for k in ("entropy", "chi_square", "mean", "monte_carlo_pi",
                                       "serial_correlation")]
        assert line == ",".join(["1", str(record["samples"])] +
                                ["%f" % (-100000.0 if v is None else v) for v in figures])


# arguments (files by name, "-" standard input), standard input, the lines
# of standard output (the header is H, a file's vux record its name), the
# messages on standard error, the status.
CASES = [
    (["five", "-"], b"\x01\x02\x03\x04\x05", ["H", "five", "five"], [], 0),
    (["one", "missing", "empty", "zeros"], None, ["H", "one", "zeros"],
     ["python -m vux: missing: No such file or directory",
      "python -m vux: empty: the input is empty: nothing to analyse"], 2),
    (["."], None, ["H"], ["python -m vux: .: Is a directory"], 2),
    (["-"], b"", ["H"], ["python -m vux: -: the input is empty: nothing to analyse"], 2),
]


@pytest.mark.parametrize("args,data,out,err,status", CASES)
def test_files_it_cannot_analyse(files, args, data, out, err, status):
    r = module(args, data, cwd=files)
    expected = [vux_terse(files / "one", [])[0] if line == "H" else vux_terse(files / line, [])[1]
                for line in out]
    assert r.stdout.decode().splitlines() == expected
    assert r.stderr.decode().splitlines() == err
    assert r.returncode == status


def test_usage_and_a_failing_output(files):
    r = module([])
    assert r.returncode == 2 and r.stdout == b"" and b"usage: python -m vux" in r.stderr
    r = module(["--help"])
    assert r.returncode == 0 and b"--bits" in r.stdout and b"--json" in r.stdout
    with open("/dev/full", "w") as full:
        r = subprocess.run([sys.executable, "-m", "vux", "one"], stdout=full, stderr=subprocess.PIPE,
                           timeout=60, cwd=files)
    assert r.returncode == 2
    assert r.stderr.decode() == "python -m vux: cannot write standard output: No space left on device\n"
