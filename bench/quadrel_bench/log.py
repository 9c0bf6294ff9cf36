"""Notes (printed, and kept for results.json) and progress lines (stderr)."""

import sys

NOTES: list[str] = []


def note(text):
    if text not in NOTES:
        NOTES.append(text)
        print(f"note: {text}", flush=True)


def progress(text):
    print(f"  ... {text}", file=sys.stderr, flush=True)
