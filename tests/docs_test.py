#!/usr/bin/env python3
"""Every example in the README and the manual pages, run as written: each
"$ " line of an example block is a shell command, and the lines after it are
its exact standard output. A document's examples run in order in one fresh
directory, with the built programs first on PATH. The manual pages must also
render without a single warning.

Usage: docs_test.py SOURCE-DIRECTORY VUX-DIRECTORY PADGEN-DIRECTORY
"""
import os
import re
import subprocess
import sys
import tempfile

import checklist

SOURCE, VUX_DIR, PADGEN_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
MAN_PAGES = ["vux/vux.1", "padgen/padgen.1"]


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


def run_document(name, blocks):
    """Failures of a document's examples; a document without any fails."""
    failures, count = [], 0
    env = dict(os.environ, PATH=f"{VUX_DIR}:{PADGEN_DIR}:{os.environ['PATH']}")
    with tempfile.TemporaryDirectory() as work:
        for block in blocks:
            for command, expected in examples(block):
                count += 1
                r = subprocess.run(["bash", "-c", command], cwd=work, env=env,
                                   capture_output=True, timeout=300)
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


def main():
    results = []
    with open(os.path.join(SOURCE, "README.md")) as f:
        results.append(("README.md examples", run_document("README.md", readme_blocks(f.read()))))
    for page in MAN_PAGES:
        with open(os.path.join(SOURCE, page)) as f:
            results.append((f"{page} examples", run_document(page, man_blocks(f.read()))))
        results.append((f"{page} renders", render_warnings(page)))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
