"""analyse_file and map_file when one read of the file fails or comes back
short, made so by the preloaded shim of read_errors_test.py: on a regular
file and on a FIFO, at one and at several threads. An interrupted or short
read gives the exact figures; any other failure raises OSError with its
errno and the file's name, never other figures (EPERM, whose number is 1,
included); map_file's blocks before the failure are those of the whole map.

Run by ctest with FAIL_READ_SHIM naming the shim.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SHIM = os.environ.get("FAIL_READ_SHIM")

# Runs in a child with the shim preloaded; each case arms the shim again by
# a new round, and prints one JSON line of outcomes.
CHILD = textwrap.dedent(r"""
    import errno, json, os, random, sys, threading
    import vux

    kind, threads, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    size = 3 * (6 << 20) + 12345
    payload = random.Random(27).randbytes(size)
    path = os.path.join(work, "input.bin")
    with open(path, "wb") as f:
        f.write(payload)
    if kind == "fifo":
        source, path = path, os.path.join(work, "fifo")
        os.mkfifo(path)

    def feeding():
        # The writer's open waits for the reader; a reader that failed
        # ends the writing.
        def run():
            try:
                with open(path, "wb") as w:
                    w.write(payload)
            except OSError:
                pass
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def figures(f):
        return [f.samples, f.entropy, f.chi_square, f.mean, f.monte_carlo_pi,
                f.serial_correlation]

    def outcome(call):
        t = feeding() if kind == "fifo" else None
        try:
            return ["ok", call()]
        except OSError as e:
            return ["OSError", e.errno, e.filename, call.blocks if hasattr(call, "blocks") else None]
        finally:
            if t is not None:
                t.join(timeout=60)

    def whole():
        return figures(vux.analyse_file(path, threads=threads))

    class Map:
        def __init__(self):
            self.blocks = []
        def __call__(self):
            m = vux.map_file(path, 1 << 20, threads=threads)
            for b in m:
                self.blocks.append(figures(b.figures))
            return [self.blocks, figures(m.total)]

    def arm(settings, at, round_):
        for k in ("FAIL_READ_ERRNO", "FAIL_READ_SHORT"):
            os.environ.pop(k, None)
        os.environ.update(settings)
        os.environ["FAIL_READ_AT"] = str(at)
        os.environ["FAIL_READ_ROUND"] = str(round_)

    st = os.stat(path)
    want_whole, want_map = outcome(whole), outcome(Map())
    os.environ["FAIL_READ_INPUT"] = f"{st.st_dev}:{st.st_ino}"
    faults = {"EPERM": {"FAIL_READ_ERRNO": str(errno.EPERM)},
              "EIO": {"FAIL_READ_ERRNO": str(errno.EIO)},
              "EINTR": {"FAIL_READ_ERRNO": str(errno.EINTR)},
              "short": {"FAIL_READ_SHORT": "1"}}
    results, round_ = [], 0
    for name, settings in faults.items():
        for at in (0, 9 * (1 << 20) + 77, size - 1):
            for what, call in (("analyse_file", whole), ("map_file", Map())):
                round_ += 1
                arm(settings, at, round_)
                results.append([name, at, what, outcome(call)])
    print(json.dumps({"path": path, "whole": want_whole, "map": want_map, "results": results}))
""")


@pytest.mark.skipif(SHIM is None, reason="FAIL_READ_SHIM names no shim")
@pytest.mark.parametrize("kind", ["file", "fifo"])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_failed_read_is_an_error_never_other_figures(tmp_path, kind, threads):
    env = dict(os.environ, LD_PRELOAD=SHIM)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    got = subprocess.run([sys.executable, "-c", CHILD, kind, str(threads), str(tmp_path)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert got.returncode == 0, got.stderr
    report = json.loads(got.stdout)
    assert report["whole"][0] == "ok" and report["map"][0] == "ok"
    whole, (blocks, total) = report["whole"][1], report["map"][1]
    assert total == whole
    wrong = []
    for name, at, what, result in report["results"]:
        if name in ("EINTR", "short"):
            expected = whole if what == "analyse_file" else [blocks, total]
            if result != ["ok", expected]:
                wrong.append((name, at, what, result[:3]))
            continue
        errno_value = {"EPERM": 1, "EIO": 5}[name]
        if result[:3] != ["OSError", errno_value, report["path"]]:
            wrong.append((name, at, what, result[:3]))
        elif what == "map_file":
            seen = result[3]
            # Only blocks that lie wholly before the failed read.
            if seen != blocks[:len(seen)] or len(seen) > at // (1 << 20):
                wrong.append((name, at, what, f"{len(seen)} blocks before the failure"))
    assert not wrong
