"""The verdict lines shared by the end-to-end scripts: one "ok" or "FAIL"
line a check, its failures indented below, and a closing count."""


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
