"""The README's examples and the demo run.

Every ```python block of the README that holds `>>>` lines is run as a
doctest, one doctest per section (a section's blocks share their names,
each section starts afresh), so that a change of behaviour or of the text
fails here instead of misleading a reader. Lines outside the blocks are
blanked rather than dropped, so a failure names the README's own line.
"""

import doctest
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"

# A fence opens with ```python (possibly indented, inside a list item) and
# closes with ``` at the same indentation.
FENCE = re.compile(r"^( *)```(\w*)\s*$")


def doctest_sections():
    """(heading, text) for every section with runnable examples; `text` has
    the README's line count, with the example blocks' lines (dedented) in
    place and every other line empty."""
    lines = README.read_text(encoding="utf-8").splitlines()
    sections = {}
    heading, fence_indent, language = None, None, None
    for number, line in enumerate(lines):
        if fence_indent is None:
            if line.startswith("## "):
                heading = line[3:].strip()
            opened = FENCE.match(line)
            if opened:
                fence_indent, language = opened.group(1), opened.group(2)
            continue
        if FENCE.match(line) and line.startswith(fence_indent + "```"):
            fence_indent = None
            continue
        if language == "python":
            kept = sections.setdefault(heading, [""] * len(lines))
            kept[number] = line[len(fence_indent):]
    assert fence_indent is None, "README.md ends inside a code block"
    texts = {name: "\n".join(kept) for name, kept in sections.items()}
    return {name: text for name, text in texts.items() if ">>> " in text}


SECTIONS = doctest_sections()


def test_the_tour_and_the_rules_are_examples():
    assert "A short tour" in SECTIONS
    assert "Rules that surprise" in SECTIONS


@pytest.mark.parametrize("name", list(SECTIONS))
def test_readme_examples(name):
    test = doctest.DocTestParser().get_doctest(SECTIONS[name], {"__name__": "readme"}, name, str(README), 0)
    assert test.examples
    report = []
    result = doctest.DocTestRunner().run(test, out=report.append)
    assert result.failed == 0, "".join(report)


def test_demo_runs_in_one_screen():
    """`make demo` prints its tour cleanly: no error, nothing on standard
    error (no failure report), and short enough to read at once."""
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert 20 <= len(done.stdout.splitlines()) <= 60, done.stdout
