#!/usr/bin/env python3
"""Every relative link in the project's Markdown files resolves: the file it names exists, and a
#fragment names a heading of that file (as GitHub derives anchors from headings). A page moved
or a heading renamed breaks the links to it; this finds them before a reader does.

  scripts/check-doc-links.py [FILE.md ...]    (default: every Markdown file git does not ignore)

Links inside code blocks and spans are text, not links; http(s) and mailto links are not
followed."""

import os
import re
import subprocess
import sys
import unicodedata

INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")  # https:, mailto:, file:


def markdown_files(root):
    try:
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", "*.md"], cwd=root, check=True,
                                capture_output=True).stdout.decode().split("\0")
        return sorted(path for path in listed if path)
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = [name for name in subfolders
                             if not name.startswith((".", "build")) and name != "node_modules"]
            found += [os.path.relpath(os.path.join(folder, name), root)
                      for name in files if name.endswith(".md")]
        return sorted(found)


def prose_lines(text, blank_code_spans=True):
    """The lines outside fenced code blocks, numbered, with code spans blanked out unless
    asked not to (a heading's code span is part of its anchor)."""
    fence = None
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if match:
            if fence is None:
                fence = match.group(1)
            elif match.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, (CODE_SPAN.sub(lambda span: " " * len(span.group(0)), line)
                           if blank_code_spans else line)


def anchor_of(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces to hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = text.replace("`", "").lower()
    kept = "".join(char for char in text
                   if char in " -_" or unicodedata.category(char)[0] in "LN")
    return kept.replace(" ", "-")


def anchors_in(path):
    anchors, seen = set(), {}
    with open(path, encoding="utf-8") as file:
        for _, line in prose_lines(file.read(), blank_code_spans=False):
            match = HEADING.match(line)
            if not match:
                continue
            anchor = anchor_of(match.group(2))
            count = seen.get(anchor, 0)
            seen[anchor] = count + 1
            anchors.add(anchor if count == 0 else f"{anchor}-{count}")
    return anchors


def broken_links(root, source):
    problems = []
    with open(os.path.join(root, source), encoding="utf-8") as file:
        text = file.read()
    for number, line in prose_lines(text):
        targets = [match.group(1) for match in INLINE_LINK.finditer(line)]
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            targets.append(definition.group(1))
        for target in targets:
            if EXTERNAL.match(target):
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(source), path)) if path \
                else source
            where = f"{source}:{number}: {target}"
            if resolved.startswith(".."):
                problems.append(f"{where}: points outside the repository")
            elif not os.path.exists(os.path.join(root, resolved)):
                problems.append(f"{where}: no file {resolved}")
            elif fragment and resolved.endswith(".md") and \
                    fragment not in anchors_in(os.path.join(root, resolved)):
                problems.append(f"{where}: {resolved} has no heading with the anchor #{fragment}")
    return problems


def main(arguments):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    sources = [os.path.relpath(os.path.abspath(path), root) for path in arguments] \
        or markdown_files(root)
    problems = [problem for source in sources for problem in broken_links(root, source)]
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} broken link(s) in the documentation", file=sys.stderr)
        return 1
    print(f"every relative link of {len(sources)} Markdown file(s) resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
