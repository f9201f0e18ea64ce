#!/usr/bin/env python3
"""Counts the skipped tests of each suite and lists their reasons.

    skips.py SUITE=FORMAT:LOG ...

FORMAT is "gtest" (GoogleTest's output, as ctest's Testing/Temporary/
LastTest.log or a test binary's own log holds it) or "pytest" (pytest's
output with -rs). Prints one line per suite that skipped anything, then each
distinct reason with the suites and counts that gave it, each marked
"allowed" when the reason is one this machine may lack and
"provided by the project" otherwise.

With CI=true, a skip for anything the project's own set-up provides fails
(exit status 1): scripts/setup.sh installs the peer libraries, the WebGPU
device (Mesa's lavapipe) and the tools, the repository holds the fixtures,
and ../shared/data sits beside the clone. Only the reasons of
MACHINE_REASONS may pass there.
"""

import os
import re
import sys
from collections import Counter, OrderedDict

# Reasons a machine cannot be given by the project's set-up: a pattern
# matched at the start of the reason, and what the machine lacks.
MACHINE_REASONS = [
    (r"no FMA hardware path on this CPU", "a CPU without FMA"),
    (r"needs os\.fork", "a platform without fork"),
    (r"needs POSIX", "a platform without POSIX threads or signals"),
    (r"signal handlers run on the main thread only", "a platform without SIGUSR1, or a runner off the main thread"),
]

GTEST_SKIP_AT = re.compile(r"^(.*):(\d+): Skipped$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+)")
PYTEST_SKIPPED = re.compile(r"^SKIPPED \[(\d+)\] ([^:]+(?::\d+)?): (.*)$")


def gtest_skips(path):
    """(test, reason) of every skipped test in a GoogleTest log."""
    out = []
    reason = None
    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if reason is None:
                if GTEST_SKIP_AT.match(line):
                    reason = []
                continue
            m = GTEST_SKIPPED.match(line)
            if m:
                out.append((m.group(1), " ".join(reason).strip() or "(no reason given)"))
                reason = None
            else:
                reason.append(line.strip())
    return out


def pytest_skips(path):
    out = []
    with open(path, errors="replace") as f:
        for raw in f:
            m = PYTEST_SKIPPED.match(raw.rstrip("\n"))
            if m:
                out.extend([(m.group(2), m.group(3))] * int(m.group(1)))
    return out


def allowed(reason):
    for pattern, lacks in MACHINE_REASONS:
        if re.match(pattern, reason):
            return lacks
    return None


def main(args):
    per_suite = OrderedDict()
    reasons = OrderedDict()  # reason -> Counter of suites
    for arg in args:
        suite, _, spec = arg.partition("=")
        kind, _, path = spec.partition(":")
        if not os.path.exists(path):
            continue
        found = gtest_skips(path) if kind == "gtest" else pytest_skips(path)
        per_suite[suite] = per_suite.get(suite, 0) + len(found)
        for _, reason in found:
            reasons.setdefault(reason, Counter())[suite] += 1
    total = sum(per_suite.values())
    print(f"skipped: {total} (" + ", ".join(f"{s} {n}" for s, n in per_suite.items()) + ")")
    provided = 0
    for reason, suites in reasons.items():
        lacks = allowed(reason)
        where = ", ".join(f"{s} {n}" for s, n in suites.items())
        mark = f"allowed: {lacks}" if lacks else "provided by the project"
        if not lacks:
            provided += sum(suites.values())
        print(f"  [{where}] {reason}  ({mark})")
    ci = os.environ.get("CI", "").lower() == "true"
    if ci and provided:
        print(f"{provided} skipped test(s) lack something the project's set-up provides; on CI they fail the run")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
