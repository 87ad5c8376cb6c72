#!/usr/bin/env python3
"""A code block the documentation shows from a source file is that file's text, so that what a
reader copies is what CI builds and runs. The block is marked by a comment on the line before
its fence, naming the file relative to the Markdown file:

  <!-- from examples/echo_bot/main.cpp -->
  ```cpp
  ...lines that appear, in this order and together, in that file...
  ```

  scripts/check-doc-snippets.py [FILE.md ...]    (default: every Markdown file git does not ignore)
"""

import os
import re
import subprocess
import sys

MARK = re.compile(r"^\s*<!--\s*from\s+(\S+)\s*-->\s*$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")


def markdown_files(root):
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", "*.md"],
        cwd=root, check=True, capture_output=True).stdout.decode().split("\0")
    return sorted(path for path in listed if path)


def marked_blocks(text):
    """(line number of the mark, the file it names, the block's text) for each marked block."""
    lines = text.splitlines()
    for index, line in enumerate(lines):
        mark = MARK.match(line)
        if not mark:
            continue
        if index + 1 >= len(lines) or not FENCE.match(lines[index + 1]):
            yield index + 1, mark.group(1), None
            continue
        fence = FENCE.match(lines[index + 1]).group(1)
        body = []
        for inner in lines[index + 2:]:
            if inner.strip().startswith(fence):
                break
            body.append(inner)
        yield index + 1, mark.group(1), "\n".join(body) + "\n"


def stale_snippets(root, source):
    problems = []
    with open(os.path.join(root, source), encoding="utf-8") as file:
        text = file.read()
    for number, named, block in marked_blocks(text):
        where = f"{source}:{number}: from {named}"
        path = os.path.normpath(os.path.join(root, os.path.dirname(source), named))
        if block is None:
            problems.append(f"{where}: no code block follows the mark")
        elif not os.path.isfile(path):
            problems.append(f"{where}: no such file")
        else:
            with open(path, encoding="utf-8") as file:
                if block not in file.read():
                    problems.append(f"{where}: the block is not the file's text (copy it again)")
    return problems


def main(arguments):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    sources = [os.path.relpath(os.path.abspath(path), root) for path in arguments] \
        or markdown_files(root)
    problems = [problem for source in sources for problem in stale_snippets(root, source)]
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
