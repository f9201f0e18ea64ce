"""The README's example runs as printed, against the module under test."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def test_the_readme_example_runs():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "README.md has no ```python block"
    for block in blocks:
        exec(compile(block, f"{README}:python block", "exec"), {"__name__": "readme"})

