#!/usr/bin/env python3
"""Prints the output of the failed tests of a ctest run, in the order they
ended, each cut to its first lines: the first to fail is printed first, as the
ones after it may only have failed because of it.

    print-failed-tests.py <Testing/Temporary/LastTest.log> [tests] [lines]
"""
import sys


def failed_outputs(path):
    name, output, inside = None, [], False
    with open(path, errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            if inside:
                if line == "<end of output>":
                    inside = False
                else:
                    output.append(line)
            elif " Test: " in line and line.split(" ", 1)[0].count("/") == 1:
                name, output = line.split(" Test: ", 1)[1], []
            elif line == "Output:":
                inside = True
                next(log, None)  # the dashes under the heading
            elif line.startswith("Test Failed"):
                if name is not None:
                    yield name, output
                    name = None


def main():
    path = sys.argv[1]
    most_tests = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    most_lines = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    try:
        failed = list(failed_outputs(path))
    except OSError as error:
        print(f"no test log to read: {error}")
        return
    if not failed:
        return
    print(f"\n{len(failed)} failed test(s) in {path}, in the order they ended:")
    for name, _ in failed:
        print(f"  {name}")
    for name, output in failed[:most_tests]:
        print(f"\n---- {name} ----")
        shown = [line for line in output if not line.startswith(("Running main()", "Note: Google Test filter"))]
        for line in shown[:most_lines]:
            print(line[:400])
        if len(shown) > most_lines:
            print(f"[{len(shown) - most_lines} more lines]")


if __name__ == "__main__":
    main()
