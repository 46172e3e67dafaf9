#!/usr/bin/env python3
"""End-to-end cases for vuxmap: a table of arguments, input, exact standard
output and status; every way of refusing a command line or an input; the
JSON and CSV read back by Python's parsers with a file name of awkward
bytes; and the picture kept whole or not written at all.

Usage: vuxmap_cli_test.py VUXMAP
"""
import csv
import io
import json
import os
import socket
import subprocess
import sys
import tempfile

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
ALL_BYTES = bytes(range(256))


def run(args, stdin=b"", cwd=None, env=None, stdout=subprocess.PIPE):
    return subprocess.run([VUXMAP] + args, input=stdin, cwd=cwd, env=env, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=60)


def block_json(name, offset, length, figures, summary=False):
    keys = ["entropy", "chi_square", "p_value", "mean", "monte_carlo_pi", "serial_correlation"]
    fields = [f'"file": "{name}"', f'"offset": {offset}', f'"length": {length}']
    fields += [f'"{k}": {v}' for k, v in zip(keys, figures)]
    if summary:
        fields.append('"summary": true')
    return "{" + ", ".join(fields) + "}\n"


# The 256 byte values in order: entropy 8, chi-square 0 (so p 1), mean
# 127.5, 42 points of which 30 inside, serial correlation 251/257. Twice
# over, 85 points of which 60 inside.
COUNTER = ["8", "0", "1", "127.5", "2.857142857142857", "0.9766536964980544"]
COUNTER_TWICE = ["8", "0", "1", "127.5", "2.823529411764706", "0.9766536964980544"]
# In bit mode: entropy 1, mean 0.5, serial correlation 0.
COUNTER_BITS = ["1", "0", "1", "0.5", "2.857142857142857", "0"]
# 00 01 02 03: entropy 2, chi-square 252 (p 0.54134061532286515848 from
# mpmath, printed to 12 significant digits), no Monte Carlo point, serial
# correlation -0.2.
FOUR = ["2", "252", "0.541340615323", "1.5", "null", "-0.2"]
NOTHING = ["null"] * 6

TABLE_COUNTER = (
    "-: blocks of 256 B\n"
    "      offset    position      length   entropy   chi-square     p-value      mean"
    "  monte-carlo      serial\n"
    "  0x00000000         0 B         256  8.000000         0.00           1  127.5000"
    "     2.857143    0.976654\n"
    "  0x00000100       256 B         256  8.000000         0.00           1  127.5000"
    "     2.857143    0.976654\n"
    "  0x00000200       512 B           4  2.000000       252.00      0.5413    1.5000"
    "            -   -0.200000\n"
    "     summary                     516  7.997623         1.95           1  126.5233"
    "     2.837209    0.977166\n"
)
# At 1 KiB random data has 7.809 bits a byte: the thresholds lie 1.1 times
# its shortfall below 7.6 and 6.8.
TABLE_EDGES = (
    "-: blocks of 1 KiB, edges rising to 7.39 and falling below 6.59 bits per byte"
    " (random data: 7.809)\n"
    "      offset    position  edge        entropy     p-value  level\n"
    "  0x00000000         0 B  start      0.000000           0  low\n"
    "  0x00000800       2 KiB  rising     8.000000           1  high\n"
    "  0x00000c00       3 KiB  falling    0.000000           0  low\n"
    "  0x00001000       4 KiB  rising     8.000000           1  high\n"
    "      offset    position      length   entropy   chi-square     p-value      mean"
    "  monte-carlo      serial\n"
)
STEPS = bytes(2048) + ALL_BYTES * 4 + bytes(1024) + ALL_BYTES * 4
CSV_HEAD = "file,kind,offset,length,entropy,chi_square,p_value,mean,monte_carlo_pi,serial_correlation,level\r\n"

# arguments, standard input, exact standard output, status
CASES = [
    (["-s", "256", "--format=json"], ALL_BYTES * 2,
     block_json("-", 0, 256, COUNTER) + block_json("-", 256, 256, COUNTER)
     + block_json("-", 0, 512, COUNTER_TWICE, summary=True), 0),
    (["--block=256", "--format", "json", "-"], ALL_BYTES * 2,
     block_json("-", 0, 256, COUNTER) + block_json("-", 256, 256, COUNTER)
     + block_json("-", 0, 512, COUNTER_TWICE, summary=True), 0),
    (["-b", "-s", "1K", "--format=json"], ALL_BYTES,
     block_json("-", 0, 256, COUNTER_BITS) + block_json("-", 0, 256, COUNTER_BITS, True), 0),
    (["--format=json"], bytes([0, 1, 2, 3]),
     block_json("-", 0, 4, FOUR) + block_json("-", 0, 4, FOUR, True), 0),
    (["--format=json"], b"", block_json("-", 0, 0, NOTHING, True), 0),
    # -f folds before the figures: "ABC" is analysed as "abc".
    (["-f", "--format=csv"], b"ABCabc",
     CSV_HEAD + '"-",block,0,6,1.5849625007211559,506,9.75737525578e-19,98,4,-0.5,\r\n'
     '"-",summary,0,6,1.5849625007211559,506,9.75737525578e-19,98,4,-0.5,\r\n', 0),
    (["-s", "256", "--format=csv"], ALL_BYTES + bytes([0, 1, 2, 3]),
     CSV_HEAD + '"-",block,0,256,' + ",".join(COUNTER) + ",\r\n"
     + '"-",block,256,4,2,252,0.541340615323,1.5,,-0.2,\r\n'
     + '"-",summary,0,260,7.991598582259222,3.876923076923091,1,125.56153846153846,'
       '2.7906976744186047,0.9776490952722968,\r\n', 0),
    (["-s", "256"], ALL_BYTES * 2 + bytes([0, 1, 2, 3]), TABLE_COUNTER, 0),
    (["-s", "1K", "-e"], STEPS, TABLE_EDGES
     + "     summary                    5120  4.155279    470016.00           0   51.0000"
       "     3.540445    0.991620\n", 0),
    (["-s", "1K", "-e", "--format=json"], STEPS,
     '{"file": "-", "edge": "start", "level": "low", "offset": 0, "entropy": 0, "p_value": 0}\n'
     '{"file": "-", "edge": "rising", "offset": 2048, "entropy": 8, "p_value": 1}\n'
     '{"file": "-", "edge": "falling", "offset": 3072, "entropy": 0, "p_value": 0}\n'
     '{"file": "-", "edge": "rising", "offset": 4096, "entropy": 8, "p_value": 1}\n'
     + block_json("-", 0, 5120, ["4.155279446919892", "470016.00000000297", "0", "51",
                                 "3.540445486518171", "0.9916201117318436"], True), 0),
    # Thresholds of one's own: 8 bits is reached only by the counter blocks.
    (["-s", "1K", "-e", "--rise=8", "--fall=0.5", "--format=csv"], STEPS,
     CSV_HEAD + '"-",start,0,,0,,0,,,,low\r\n"-",rising,2048,,8,,1,,,,high\r\n'
     '"-",falling,3072,,0,,0,,,,low\r\n"-",rising,4096,,8,,1,,,,high\r\n'
     '"-",summary,0,5120,4.155279446919892,470016.00000000297,0,51,'
     '3.540445486518171,0.9916201117318436,\r\n', 0),
    (["-b", "-e", "--rise=1", "--fall=1", "-s", "2K", "--format=csv"], bytes(2048) + ALL_BYTES * 8,
     CSV_HEAD + '"-",start,0,,0,,0,,,,low\r\n"-",rising,2048,,1,,1,,,,high\r\n'
     '"-",summary,0,4096,0.8112781244591327,8192,0,0.25,3.4252199413489737,0.3333333333333333,\r\n', 0),
    # High from the first block, and a range: the offsets are those of the
    # input, also when a pipe is read past the offset. The figures of the
    # ranges are those of vux -t on the same bytes cut out.
    (["-s", "256", "-e", "--offset=2K", "--format=json"], STEPS,
     '{"file": "-", "edge": "start", "level": "high", "offset": 2048, "entropy": 8, "p_value": 1}\n'
     '{"file": "-", "edge": "falling", "offset": 3072, "entropy": 0, "p_value": 0}\n'
     '{"file": "-", "edge": "rising", "offset": 4096, "entropy": 8, "p_value": 1}\n'
     + block_json("-", 2048, 3072, ["6.229628344602438", "87039.99999999876", "0", "85", "3.2265625",
                                    "0.98828125"], True), 0),
    (["-s", "256", "--offset=2KiB", "--length=260", "--format=json"], STEPS,
     block_json("-", 2048, 256, COUNTER) + block_json("-", 2304, 4, FOUR)
     + block_json("-", 2048, 260, ["7.991598582259222", "3.876923076923091", "1",
                                   "125.56153846153846", "2.7906976744186047",
                                   "0.9776490952722968"], True), 0),
    # A count of blocks: the range cut into two of 130 bytes, or with -s
    # the count of blocks of that size.
    (["-n", "2", "--length=260", "--offset=2048", "--format=csv"], STEPS,
     CSV_HEAD + '"-",block,2048,130,7.022367813028455,126,0.999999999999,64.5,4,0.9541984732824428,\r\n'
     '"-",block,2178,130,7.022367813028455,125.99999999999912,0.999999999999,186.62307692307692,'
     '1.7142857142857142,0.8681028865039934,\r\n"-",summary,2048,260,7.991598582259222,3.876923076923091,1,'
     '125.56153846153846,2.7906976744186047,0.9776490952722968,\r\n', 0),
    (["-s", "1K", "--blocks=2", "--format=csv"], STEPS,
     CSV_HEAD + '"-",block,0,1024,0,261120,0,0,4,,\r\n"-",block,1024,1024,0,261120,0,0,4,,\r\n'
     '"-",summary,0,2048,0,522240,0,0,4,,\r\n', 0),
    # An offset past the end maps nothing, like an empty input.
    (["--offset=1M", "--format=json"], STEPS, block_json("-", 1048576, 0, NOTHING, True), 0),
    (["--version"], b"", "vuxmap 1.0.0\n", 0),
]

# Refused command lines and inputs: arguments, and a word the message must
# hold. Nothing may reach standard output.
REFUSED = [
    (["-s", "0"], "positive"),
    (["-s", "0K"], "positive"),
    (["-s", "-4"], "positive"),
    (["-s", "1.5K"], "whole"),
    (["-s", "4.0"], "whole"),
    (["-s", "1025G"], "1024G"),
    (["-s", "99999999999999999999999"], "1024G"),
    (["-s", "2T"], "1024G"),
    (["-s", "4KX"], "suffix"),
    (["-s", "4Ki"], "suffix"),
    (["--offset=-1"], "negative"),
    (["--offset=1.5K"], "whole"),
    (["--length=0"], "positive"),
    (["--length=9999999999T"], "too large"),
    (["-n", "0"], "positive"),
    (["--blocks=+3"], "positive"),
    (["-n", "2", "-s", "1K", "--length=4K"], "twice"),
    (["--progress=yes"], "takes no value"),
    (["-s", "abc"], "whole"),
    (["-s"], "needs a value"),
    (["--block"], "needs a value"),
    (["--format=xml"], "unknown format"),
    (["--format=JSON"], "unknown format"),
    (["-x"], "unknown option '-x'"),
    (["--colour"], "unknown option '--colour'"),
    # An abbreviation of more than one long option names them all.
    (["--for=csv"], "option '--for' is ambiguous (--format, --force)"),
    (["--fo"], "option '--fo' is ambiguous (--fold, --format, --force)"),
    (["--bits=1"], "takes no value"),
    (["--rise=9"], "between 0 and 8"),
    (["-b", "--rise=0.99", "--fall=1.5"], "between 0 and 1"),
    (["--rise=6", "--fall=7"], "falling threshold"),
    (["--fall=x"], "invalid threshold"),
    (["--rise=nan"], "invalid threshold"),
    (["--plot="], "file name"),
    # A rejected value or option is shown as a file name is, its control
    # bytes and bytes outside UTF-8 as \xHH, never raw.
    (["-s", "1\x1b[31m"], "'1\\x1b[31m'"),
    (["--format=\x1b]0;x\x07"], "'\\x1b]0;x\\x07'"),
    (["--rise=\x9b", "--fall=1"], "'\\xc2\\x9b'"),  # U+009B, a C1 control
    (["--fall=\udcff"], "'\\xff'"),
    (["--co\x1bl"], "'--co\\x1bl'"),
]


def check_cases():
    return checklist.exact_outputs("vuxmap", run, CASES)


def check_help():
    r = run(["--help"])
    text = r.stdout.decode()
    if r.returncode != 0 or not text.startswith("Usage: vuxmap [OPTION]... [FILE]...\n") or r.stderr:
        return [f"--help: status {r.returncode}, {text!r}"]
    missing = [o for o in ["--block", "--bits", "--fold", "--format", "--edges", "--rise", "--fall",
                           "--plot", "--force", "--help", "--version", "VUX_THREADS"] if o not in text]
    return [f"--help does not name {missing}"] if missing else []


def check_refused():
    failures = []
    for args, word in REFUSED:
        r = run(args, ALL_BYTES)
        err = r.stderr.decode()
        raw = [c for c in r.stderr if c < 0x20 and c != 0x0A or c == 0x7F]
        if (r.returncode != 2 or r.stdout or not err.startswith("vuxmap: ") or word not in err
                or err.count("\n") != 2 or "--help" not in err or raw):
            failures.append(f"vuxmap {args}: status {r.returncode}, stdout {r.stdout[:80]!r}, "
                            f"stderr {err!r}")
    return failures


def check_unknown_length():
    """--blocks cannot cut a pipe of unknown length: the input is reported
    and not mapped; with --length or --block it can."""
    failures = []
    r = run(["-n", "4", "--format=json"], ALL_BYTES * 4)
    if (r.returncode != 2 or r.stdout
            or r.stderr != b"vuxmap: standard input: the length of a stream is not known: give "
                           b"--length or --block with --blocks\n"):
        failures.append(f"-n 4 on a pipe: status {r.returncode}, {r.stdout[:60]!r}, {r.stderr!r}")
    for args, blocks in ((["-n", "4", "--length=1K"], 4), (["-n", "3", "-s", "100"], 3)):
        r = run(args + ["--format=json"], ALL_BYTES * 4)
        lengths = [json.loads(line)["length"] for line in r.stdout.decode().splitlines()]
        if r.returncode != 0 or len(lengths) != blocks + 1 or sum(lengths[:-1]) != lengths[-1]:
            failures.append(f"{args} on a pipe: status {r.returncode}, lengths {lengths}")
    return failures


def check_bad_inputs():
    """A missing, unreadable or directory input is reported and the others
    are still mapped, with status 2; a full standard output is status 2."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        good = os.path.join(work, "good.bin")
        with open(good, "wb") as f:
            f.write(ALL_BYTES)
        locked = os.path.join(work, "locked.bin")
        with open(locked, "wb") as f:
            f.write(ALL_BYTES)
        os.chmod(locked, 0)
        readable_anyway = os.access(locked, os.R_OK)  # root reads everything
        # Each bad input and the end of its message. /proc/self/mem opens but
        # fails its first read, even for root.
        inputs = [(os.path.join(work, "missing.bin"), "cannot open: No such file or directory"),
                  (work, "Is a directory"), ("/proc/self/mem", "cannot read: Input/output error")]
        if not readable_anyway:
            inputs.append((locked, "cannot open: Permission denied"))
        for bad, reason in inputs:
            r = run(["--format=json", good, bad, good])
            lines = r.stdout.decode().splitlines()
            err = r.stderr.decode()
            summaries = [json.loads(l) for l in lines if '"summary"' in l]
            if (r.returncode != 2 or len(summaries) != 2 or any(s["file"] != good for s in summaries)
                    or err != f"vuxmap: {bad}: {reason}\n"):
                failures.append(f"{bad}: status {r.returncode}, stderr {err!r}, {len(summaries)} summaries")
        # /dev/full: every write fails with ENOSPC.
        for args in (["--format=json", good], [good], ["--help"], ["--version"]):
            with open("/dev/full", "wb") as full:
                r = run(args, stdout=full)
            err = r.stderr.decode()
            if r.returncode != 2 or not err.startswith("vuxmap: cannot write standard output: "):
                failures.append(f"{args} > /dev/full: status {r.returncode}, stderr {err!r}")
        # A closed standard output is as much a failure.
        r = subprocess.run([VUXMAP, good], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=60, preexec_fn=lambda: os.close(1))
        if r.returncode != 2 or b"cannot write standard output" not in r.stderr:
            failures.append(f"closed stdout: status {r.returncode}, {r.stderr!r}")
    return failures


AWKWARD = b'we"ird, name\nwith\tcontrol\x01 bytes \xff\xfe and \xc3\xa9 \xe2\x82\xac.bin'


def check_awkward_name():
    """JSON and CSV read back by Python's parsers, with the name as the
    documented mapping of its bytes, and both carrying the same doubles."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work.encode(), AWKWARD)
        with open(path, "wb") as f:
            f.write(ALL_BYTES * 40 + bytes(3000) + b"some text, not random at all " * 50)
        expected_name = path.decode("utf-8", "replace")  # one U+FFFD a stray byte
        env = dict(os.environ)
        outputs = {}
        for fmt in ("json", "csv"):
            r = subprocess.run([VUXMAP.encode(), b"-s", b"1000", b"--format=" + fmt.encode(), path],
                               capture_output=True, timeout=60, env=env)
            if r.returncode != 0 or r.stderr:
                failures.append(f"{fmt}: status {r.returncode}, {r.stderr!r}")
                continue
            outputs[fmt] = r.stdout.decode("utf-8")  # strict: the output is UTF-8
        if len(outputs) != 2:
            return failures
        records = [json.loads(line) for line in outputs["json"].split("\n") if line]
        keys = ["file", "offset", "length", "entropy", "chi_square", "p_value", "mean",
                "monte_carlo_pi", "serial_correlation"]
        for rec in records:
            want = keys + (["summary"] if "summary" in rec else [])
            if list(rec) != want or rec["file"] != expected_name:
                failures.append(f"json record {rec}")
                break
        rows = list(csv.reader(io.StringIO(outputs["csv"], newline="")))
        if rows[0] != ["file", "kind"] + keys[1:] + ["level"]:
            failures.append(f"csv header {rows[0]}")
        body = rows[1:]
        if len(body) != len(records):
            failures.append(f"{len(body)} csv rows against {len(records)} json records")
        for row, rec in zip(body, records):
            kind = "summary" if rec.get("summary") else "block"
            figures = [float(x) if x else None for x in row[4:10]]
            want = [rec[k] for k in keys[3:]]
            if (row[0] != expected_name or row[1] != kind or int(row[2]) != rec["offset"]
                    or int(row[3]) != rec["length"] or figures != want):
                failures.append(f"csv row {row} against {rec}")
                break
        if records[-1]["length"] != os.path.getsize(path) or not records[-1].get("summary"):
            failures.append(f"summary {records[-1]}")
        # The table and the messages show the stray and control bytes as \xHH.
        r = subprocess.run([VUXMAP.encode(), b"-s", b"1K", path], capture_output=True, timeout=60)
        first = r.stdout.split(b"\n")[0]
        if b"\\x0a" not in first or b"\\xff\\xfe" not in first or b"\\x01" not in first:
            failures.append(f"table heading {first!r}")
        missing = path + b".missing"
        r = subprocess.run([VUXMAP.encode(), missing], capture_output=True, timeout=60)
        if r.returncode != 2 or b"\n" in r.stderr[:-1] or b"\\xff" not in r.stderr:
            failures.append(f"message for a missing awkward name: {r.stderr!r}")
    return failures


def check_block_size_from_position():
    """Without -s, standard input that is a regular file gets its blocks
    from what is left of it after the descriptor's position, not from its
    whole size: 2 MiB read from 1.5 MiB on is 0.5 MiB, in 1 KiB blocks."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "two.bin")
        with open(path, "wb") as f:
            f.write(ALL_BYTES * 8192)
        # position, the heading, the summary's length
        for position, block, left in ((0, "2 KiB", 2 << 20), (1536 << 10, "1 KiB", 512 << 10),
                                      (2 << 20, "1 KiB", 0)):
            with open(path, "rb") as f:
                f.seek(position)
                r = subprocess.run([VUXMAP, "--format=table"], stdin=f, capture_output=True,
                                   timeout=60)
            lines = r.stdout.decode().splitlines()
            summary = lines[-1].split() if lines else []
            if (r.returncode != 0 or lines[0] != f"-: blocks of {block}" or summary[:2] != ["summary", str(left)]):
                failures.append(f"from {position}: status {r.returncode}, {lines[:1]} ... {lines[-1:]}")
    return failures


def check_plot_whole_or_nothing():
    """The picture replaces an older one only after a run that succeeded; a
    failure keeps the older one and leaves no temporary file behind."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        good = os.path.join(work, "good.bin")
        with open(good, "wb") as f:
            f.write(ALL_BYTES * 100)
        plot = os.path.join(work, "map.svg")

        # The older picture, one vuxmap drew, which a new one may replace.
        older = os.path.join(work, "older.bin")
        with open(older, "wb") as f:
            f.write(bytes(64))

        def plant():
            r = run(["-s", "16", "-p", plot, older])
            assert r.returncode == 0, r.stderr
            with open(plot, "rb") as f:
                return f.read()

        def intact(what):
            with open(plot, "rb") as f:
                if f.read() != older_picture:
                    failures.append(f"{what}: the older picture was replaced")
            strays = [n for n in os.listdir(work) if n not in ("good.bin", "older.bin", "map.svg")]
            if strays:
                failures.append(f"{what}: left {strays}")

        older_picture = plant()
        r = run(["-p", plot, good, os.path.join(work, "missing")])
        if r.returncode != 2 or b"not written" not in r.stderr:
            failures.append(f"missing input: status {r.returncode}, {r.stderr!r}")
        intact("a missing input")
        with open("/dev/full", "wb") as full:
            r = run(["-p", plot, good], stdout=full)
        if r.returncode != 2:
            failures.append(f"full stdout with a plot: status {r.returncode}")
        intact("a full standard output")
        r = run(["-p", plot, good])
        if r.returncode != 0:
            failures.append(f"good run: status {r.returncode}, {r.stderr!r}")
        with open(plot, "rb") as f:
            if not f.read().startswith(b"<?xml"):
                failures.append("the good run wrote no picture")
        mode = os.stat(plot).st_mode & 0o777
        umask = os.umask(0)
        os.umask(umask)
        if mode != 0o666 & ~umask:
            failures.append(f"picture mode {oct(mode)}")
        # Unwritable places for the picture: refused before any output.
        readonly = os.path.join(work, "readonly")
        os.mkdir(readonly, 0o555)
        bad_paths = [os.path.join(work, "no", "such", "dir.svg"), work]
        if not os.access(readonly, os.W_OK):
            bad_paths.append(os.path.join(readonly, "map.svg"))
        for bad in bad_paths:
            r = run(["-p", bad, good])
            if r.returncode != 2 or r.stdout or not r.stderr.startswith(b"vuxmap: cannot write the plot"):
                failures.append(f"plot {bad}: status {r.returncode}, {r.stdout[:60]!r}, {r.stderr!r}")
    return failures


def check_progress():
    """The progress line shows on a terminal, or with --progress, once a run
    has taken a second, and is cleared at the end; never in a pipe without
    --progress, nor with --no-progress on a terminal. The input comes in two
    halves a second and a half apart."""
    import pty
    failures = []
    feeder = ("import sys, time; out = sys.stdout.buffer; out.write(bytes(3 << 20)); out.flush(); "
              "time.sleep(1.5); out.write(bytes(3 << 20)); out.flush()")
    cases = [(["--progress"], "pipe", True), ([], "pipe", False), ([], "terminal", True),
             (["--no-progress"], "terminal", False), (["--progress", "--no-progress"], "pipe", False),
             ([], "terminal for both", False), (["--progress"], "terminal for both", True)]
    for args, where, shown in cases:
        feed = subprocess.Popen([sys.executable, "-c", feeder], stdout=subprocess.PIPE)
        if where.startswith("terminal"):
            # The map on the same terminal would be torn by the line.
            leader, follower = pty.openpty()
            out = follower if where == "terminal for both" else subprocess.DEVNULL
            r = subprocess.run([VUXMAP, "-s", "64K", "--format=csv"] + args, stdin=feed.stdout,
                               stdout=out, stderr=follower, timeout=60)
            os.close(follower)
            err = b""
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                err += chunk
            os.close(leader)
        else:
            r = subprocess.run([VUXMAP, "-s", "64K", "--format=csv"] + args, stdin=feed.stdout,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            err = r.stderr
        feed.stdout.close()
        feed.wait(timeout=60)
        has_line = b"\rvuxmap: standard input: " in err and b"/s" in err
        cleared = err.endswith(b"\r" + b" " * 79 + b"\r")
        if where == "terminal for both":  # the records came to the terminal too
            cleared, err = True, b"" if not shown else err
        if r.returncode != 0 or has_line != shown or (shown and not cleared) or (not shown and err):
            failures.append(f"{args} on a {where}: status {r.returncode}, stderr {err[:120]!r}")
    return failures


def visible_lines(data):
    """What a terminal shows of `data`, line by line: a carriage return
    takes the cursor back, and what follows overwrites."""
    shown = []
    for line in data.split(b"\n"):
        cells = []
        cursor = 0
        for byte in line:
            if byte == 13:
                cursor = 0
                continue
            if cursor < len(cells):
                cells[cursor] = byte
            else:
                cells.append(byte)
            cursor += 1
        shown.append(bytes(cells).rstrip(b" "))
    return shown


def check_progress_fits_the_terminal():
    """On a terminal of 40 columns every progress line fits in 39 and the
    last is cleared over 39; on a terminal that the records go to as well,
    each write of them clears the line first, so that the terminal shows the
    rows of a run without it and no progress text."""
    import fcntl
    import pty
    import struct
    import termios
    import threading
    failures = []
    feeder = ("import sys, time; out = sys.stdout.buffer; out.write(bytes(3 << 20)); out.flush(); "
              "time.sleep(1.5); out.write(bytes(3 << 20)); out.flush()")
    args = [VUXMAP, "-s", "256", "--format=csv", "--progress"]
    want = subprocess.run(args[:-1], input=bytes(6 << 20), capture_output=True, timeout=60).stdout
    for where in ("error stream", "both"):
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
        got = []

        def drain():
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                got.append(chunk)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        feed = subprocess.Popen([sys.executable, "-c", feeder], stdout=subprocess.PIPE)
        try:
            r = subprocess.run(args, stdin=feed.stdout, stderr=follower,
                               stdout=follower if where == "both" else subprocess.DEVNULL, timeout=60)
        except subprocess.TimeoutExpired:
            r = subprocess.CompletedProcess(args, "cut off")
        feed.stdout.close()
        feed.wait(timeout=60)
        os.close(follower)
        reader.join(30)
        os.close(leader)
        err = b"".join(got).replace(b"\r\n", b"\n")  # the terminal's own line ends
        drawn = [part for part in err.split(b"\r") if part.startswith(b"vuxmap: ")]
        if r.returncode != 0 or not drawn:
            failures.append(f"{where}: status {r.returncode}, {err[:120]!r}")
            continue
        too_long = [part for part in drawn if len(part.rstrip(b"\n")) > 39]
        if too_long:
            failures.append(f"{where}: lines wider than 39 columns: {too_long[:2]!r}")
        if where == "error stream" and not err.endswith(b"\r" + b" " * 39 + b"\r"):
            failures.append(f"{where}: not cleared over 39 columns: {err[-60:]!r}")
        if where == "both":
            shown = [line for line in visible_lines(err) if line]
            rows = [line for line in visible_lines(want) if line]
            if shown != rows:
                first = next((k for k, (a, b) in enumerate(zip(shown, rows)) if a != b), min(len(shown), len(rows)))
                failures.append(f"{where}: the terminal shows {len(shown)} lines, not the {len(rows)} rows; "
                                f"line {first}: {shown[first:first + 1]!r}")
    return failures


def check_block_size_headings():
    """A heading says exactly how large the blocks are: whole or with exact
    decimals in the largest binary unit that has them, else in bytes; the
    table's heading and the picture's title alike."""
    failures = []
    cases = [(["-n", "4"], 500000, "125000 B"), (["-s", "1280"], 5000, "1.25 KiB"),
             (["-s", "1536"], 5000, "1.5 KiB"), (["-s", "1000"], 5000, "1000 B"),
             (["-s", "64K"], 5000, "64 KiB"), (["-n", "3"], 3 << 20, "1 MiB")]
    with tempfile.TemporaryDirectory() as work:
        picture = os.path.join(work, "map.svg")
        data = os.path.join(work, "zeros")
        for args, size, words in cases:
            with open(data, "wb") as f:
                f.write(bytes(size))
            r = run(args + ["-p", picture, "--force", data])
            head = r.stdout.split(b"\n")[0].decode()
            title = open(picture, encoding="utf-8").read() if r.returncode == 0 else ""
            if r.returncode != 0 or head != f"{data}: blocks of {words}" or f"in blocks of {words}<" not in title:
                failures.append(f"{args} on {size} bytes: status {r.returncode}, {head!r}")
    return failures


def check_offsets_past_the_end():
    """An offset at or past the end of a regular file, named, redirected or
    standing past its end already, maps nothing with status 0, as an empty
    input does, however far past (beyond the largest file too)."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "hello")
        with open(path, "wb") as f:
            f.write(b"hello, world!\n")
        for position, offset in ((0, 14), (0, 15), (0, 1 << 40), (0, 1 << 62), (100, 0), (100, 5)):
            for how in ("named", "redirected") if position == 0 else ("redirected",):
                args = ["--format=csv", f"--offset={offset}"]
                with open(path, "rb") as f:
                    f.seek(position)
                    r = subprocess.run([VUXMAP] + args + ([path] if how == "named" else []),
                                       stdin=f, capture_output=True, timeout=60)
                name = f'"{path}"' if how == "named" else '"-"'
                want = CSV_HEAD + f"{name},summary,{offset},0,,,,,,,\r\n"
                if r.returncode != 0 or r.stdout.decode() != want or r.stderr:
                    failures.append(f"{how}, at {position}, --offset={offset}: status {r.returncode}, "
                                    f"{r.stdout[-60:]!r}, {r.stderr!r}")
    return failures


def check_offset_on_messages():
    """A socket of messages is skipped by whole messages: an offset where one
    ends maps the rest from there, one inside a message is refused, never
    mapped from the next message under the wrong offsets."""
    failures = []
    for offset, status, first in ((200, 0, "200"), (50, 2, None)):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with ours, theirs:
            for k in range(5):
                theirs.send(bytes([k]) * 100)
            theirs.shutdown(socket.SHUT_WR)
            r = subprocess.run([VUXMAP, "-s", "100", "--format=csv", f"--offset={offset}"], stdin=ours,
                               capture_output=True, timeout=60)
        rows = [line.split(",") for line in r.stdout.decode().splitlines()[1:]]
        if r.returncode != status:
            failures.append(f"--offset={offset}: status {r.returncode}, {r.stderr!r}")
        elif first is not None and ([row[2] for row in rows] != ["200", "300", "400", "200"]
                                    or rows[-1][3] != "300"):
            failures.append(f"--offset={offset}: {rows}")
        elif first is None and b"inside a message" not in r.stderr:
            failures.append(f"--offset={offset}: {r.stderr!r}")
    return failures


def check_length_on_open_streams():
    """A length reached ends the reading: a peer that keeps its end open
    after it is not waited on, whether its bytes come as messages or
    through a pipe."""
    failures = []
    for kind in ("messages", "pipe"):
        if kind == "messages":
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            theirs.send(bytes(range(100)))
            reader, keep = ours, theirs
        else:
            r_fd, w_fd = os.pipe2(os.O_DIRECT)
            os.write(w_fd, bytes(range(100)))
            reader, keep = os.fdopen(r_fd, "rb", buffering=0), os.fdopen(w_fd, "wb", buffering=0)
        with reader, keep:
            try:
                r = subprocess.run([VUXMAP, "-s", "50", "--format=csv", "--length=100"], stdin=reader,
                                   capture_output=True, timeout=20)
            except subprocess.TimeoutExpired:
                failures.append(f"{kind}: still waiting for more after the length")
                continue
        rows = [line.split(",") for line in r.stdout.decode().splitlines()[1:]]
        if r.returncode != 0 or [row[2:4] for row in rows] != [["0", "50"], ["50", "50"], ["0", "100"]]:
            failures.append(f"{kind}: status {r.returncode}, {rows}, {r.stderr!r}")
    return failures


def main():
    return checklist.report([
        ("the progress line", check_progress()),
        ("block sizes in headings, exactly", check_block_size_headings()),
        ("the progress line on a narrow terminal and one shared with the rows",
         check_progress_fits_the_terminal()),
        ("exact outputs", check_cases()),
        ("--help", check_help()),
        ("refused command lines", check_refused()),
        ("--blocks and a stream of unknown length", check_unknown_length()),
        ("bad inputs and full output", check_bad_inputs()),
        ("JSON and CSV with an awkward file name", check_awkward_name()),
        ("the picture whole or not at all", check_plot_whole_or_nothing()),
        ("the default block size from the position", check_block_size_from_position()),
        ("offsets past the end of a file", check_offsets_past_the_end()),
        ("offsets on a socket of messages", check_offset_on_messages()),
        ("a length on streams whose writer stays", check_length_on_open_streams()),
    ])


if __name__ == "__main__":
    sys.exit(main())
