#!/usr/bin/env python3
"""Runs one command-line test case and compares what it printed.

Usage: run_case.py QUORL_BINARY CASE.sh

The case runs under bash in a fresh temporary folder, with QUORL (the binary),
REPO (the source tree) and CASES (the folder of the cases) in its
environment and without QUORL_SIGNING_SEED_HEX. Next to it:
  CASE.sh.exit                          expected exit status (default 0)
  CASE.sh.stdout.exact / .stderr.exact  expected output, byte for byte
  CASE.sh.stdout.glob / .stderr.glob    line by line with * and ? wildcards;
                                        a line "..." matches any lines
A stream without a file is not compared. Exit status 77 of the case skips it.
"""
import fnmatch
import os
import subprocess
import sys
import tempfile

SKIP = 77


def glob_match(patterns, lines):
    if not patterns:
        return not lines
    if patterns[0] == "...":
        return any(glob_match(patterns[1:], lines[i:]) for i in range(len(lines) + 1))
    return bool(lines) and fnmatch.fnmatchcase(lines[0], patterns[0]) and glob_match(patterns[1:], lines[1:])


def compare(case, stream, actual):
    exact, glob = f"{case}.{stream}.exact", f"{case}.{stream}.glob"
    if os.path.exists(exact):
        expected = open(exact, encoding="utf-8").read()
        if actual != expected:
            return f"{stream} differs from {os.path.basename(exact)}:\n--- expected\n{expected}--- actual\n{actual}"
    elif os.path.exists(glob):
        patterns = open(glob, encoding="utf-8").read().splitlines()
        if not glob_match(patterns, actual.splitlines()):
            return f"{stream} does not match {os.path.basename(glob)}:\n--- patterns\n" + "\n".join(patterns) + f"\n--- actual\n{actual}"
    return None


def main():
    quorl, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    env = dict(os.environ)
    env.pop("QUORL_SIGNING_SEED_HEX", None)
    env.update(QUORL=quorl, REPO=os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")),
               CASES=os.path.dirname(case))
    with tempfile.TemporaryDirectory(prefix="quorl-cli-") as work:
        result = subprocess.run(["bash", case], cwd=work, env=env, capture_output=True, text=True,
                                encoding="utf-8", errors="replace", timeout=600)
    exit_file = f"{case}.exit"
    expected_exit = int(open(exit_file).read()) if os.path.exists(exit_file) else 0
    if result.returncode == SKIP and expected_exit != SKIP:
        print(result.stdout + result.stderr)
        return SKIP
    failures = [f for f in (compare(case, "stdout", result.stdout), compare(case, "stderr", result.stderr)) if f]
    if result.returncode != expected_exit:
        failures.insert(0, f"exit status {result.returncode}, expected {expected_exit}")
    if failures:
        print(f"FAILED {os.path.basename(case)}")
        print("\n".join(failures))
        if not any(f.startswith("stdout") for f in failures):
            print(f"--- stdout\n{result.stdout}")
        if not any(f.startswith("stderr") for f in failures):
            print(f"--- stderr\n{result.stderr}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
