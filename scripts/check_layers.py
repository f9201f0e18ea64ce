#!/usr/bin/env python3
"""Checks that the library's includes follow the layer order.

The order is read from docs/architecture.md: the indented block after the
line "Dependencies run one way", areas joined by "->", earliest first. A
file under src/<area>/ (sub-directories count as their area) may include
headers of its own area and of earlier areas only. Every directory under
src/ must appear in the order, and every quoted include must name its area
("area/file.h"). Exits 1 with one "file:line" message per broken include.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "architecture.md"
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_order():
    lines = DOC.read_text(encoding="utf-8").splitlines()
    start = next((i for i, line in enumerate(lines) if "Dependencies run one way" in line), None)
    if start is None:
        sys.exit(f"{DOC.relative_to(ROOT)}: no line saying 'Dependencies run one way'")
    block = []
    for line in lines[start + 1:]:
        if line.startswith("    "):
            block.append(line.strip())
        elif block:
            break
    text = " ".join(block)
    order = [area.strip() for area in text.split("->")]
    if not block or not all(re.fullmatch(r"[a-z_]+", area) for area in order):
        sys.exit(f"{DOC.relative_to(ROOT)}: the layer order block after line {start + 1} "
                 f"is not 'area -> area -> ...': {text!r}")
    if len(set(order)) != len(order):
        sys.exit(f"{DOC.relative_to(ROOT)}: an area appears twice in the layer order: {text!r}")
    return order


def main():
    order = read_order()
    rank = {area: i for i, area in enumerate(order)}
    problems = []

    areas = sorted(p.name for p in SRC.iterdir() if p.is_dir())
    for area in areas:
        if area not in rank:
            problems.append(f"src/{area}: directory missing from the layer order in docs/architecture.md")
    for area in order:
        if area not in areas:
            problems.append(f"docs/architecture.md: layer '{area}' has no directory under src/")

    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(ROOT)
        area = path.relative_to(SRC).parts[0]
        if area not in rank:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            target_area = target.split("/", 1)[0]
            if "/" not in target or target_area not in rank:
                problems.append(f'{rel}:{number}: include "{target}" does not name an area of src/')
            elif rank[target_area] > rank[area]:
                problems.append(f'{rel}:{number}: {area} includes "{target}" of the later '
                                f'layer {target_area}')

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layer order broken ({len(problems)} problems); the order is: "
              + " -> ".join(order), file=sys.stderr)
        return 1
    print(f"layer order kept: {' -> '.join(order)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
