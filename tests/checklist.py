"""The verdict lines shared by the end-to-end scripts: one "ok" or "FAIL"
line a check, its failures indented below, and a closing count. A script
run by ctest ends itself a little inside ctest's limit (CHECKLIST_LIMIT
seconds), with the stack of every thread, so that a wait that never ends
shows where it waits rather than being killed with nothing to show."""
import faulthandler
import os

if os.environ.get("CHECKLIST_LIMIT"):
    faulthandler.dump_traceback_later(float(os.environ["CHECKLIST_LIMIT"]), exit=True)


def exact_outputs(program, run, cases):
    """The failures of a table of (arguments, standard input, the exact
    standard output, status) cases, each run by run(arguments, stdin): any
    other output or status, or anything on standard error, fails."""
    failures = []
    for args, stdin, expected, status in cases:
        r = run(args, stdin)
        got = r.stdout.decode("utf-8", "replace")
        if got != expected or r.returncode != status or r.stderr:
            failures.append(f"{program} {args}: status {r.returncode}, stderr {r.stderr!r}\n"
                            f" got:\n{got}\n expected:\n{expected}")
    return failures


def report(results):
    """results: (name, list of failure texts) pairs. Returns the exit status."""
    failed = 0
    for name, failures in results:
        print(("FAIL " if failures else "ok   ") + name)
        for text in failures:
            print("  " + text.replace("\n", "\n  "))
        failed += bool(failures)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0
