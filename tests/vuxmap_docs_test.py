#!/usr/bin/env python3
"""The examples of vuxmap's manual page, run as written with the built
programs first on PATH, and the page rendered without a warning: the same
rules as docs_test.py, whose functions this borrows.

Usage: vuxmap_docs_test.py SOURCE-DIRECTORY VUX-DIRECTORY PADGEN-DIRECTORY VUXMAP-DIRECTORY
"""
import os
import sys

VUXMAP_DIR = os.path.abspath(sys.argv[4])
sys.argv = sys.argv[:4]
os.environ["PATH"] = VUXMAP_DIR + os.pathsep + os.environ["PATH"]

import checklist  # noqa: E402
import docs_test  # noqa: E402

PAGE = "vuxmap/vuxmap.1"


def main():
    with open(os.path.join(docs_test.SOURCE, PAGE)) as f:
        blocks = docs_test.man_blocks(f.read())
    return checklist.report([
        (f"{PAGE} examples", docs_test.run_document(PAGE, blocks)),
        (f"{PAGE} renders", docs_test.render_warnings(PAGE)),
    ])


if __name__ == "__main__":
    sys.exit(main())
