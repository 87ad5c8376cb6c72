#!/usr/bin/env python3
"""The snippet checker finds a code block that no longer is its file's text, and only that."""

import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "scripts", "check-doc-snippets.py")
module_spec = importlib.util.spec_from_file_location("check_doc_snippets", CHECKER)
checker = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(checker)

SOURCE = "#include <x>\n\nint main() {\n  run();\n}\n"


class StaleSnippets(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "examples"))
        os.makedirs(os.path.join(self.root, "docs"))
        with open(os.path.join(self.root, "examples", "main.cpp"), "w", encoding="utf-8") as file:
            file.write(SOURCE)

    def problems(self, path, text):
        with open(os.path.join(self.root, path), "w", encoding="utf-8") as file:
            file.write(text)
        return checker.stale_snippets(self.root, path)

    def test_cases(self):
        cases = [
            ("README.md", "<!-- from examples/main.cpp -->\n```cpp\nint main() {\n  run();\n}\n```\n", None),
            ("docs/page.md", "<!-- from ../examples/main.cpp -->\n```cpp\n#include <x>\n```\n", None),
            ("README.md", "```cpp\nnot marked, not checked\n```\n", None),
            ("README.md", "<!-- from examples/main.cpp -->\n```cpp\nint main() {\n  go();\n}\n```\n",
             "not the file's text"),
            ("README.md", "<!-- from examples/main.cpp -->\n```cpp\n  run();\nint main() {\n```\n",
             "not the file's text"),
            ("README.md", "<!-- from examples/gone.cpp -->\n```cpp\nx\n```\n", "no such file"),
            ("README.md", "<!-- from examples/main.cpp -->\n\ntext\n", "no code block"),
        ]
        for path, text, problem in cases:
            with self.subTest(text=text):
                found = self.problems(path, text)
                if problem is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(problem, found[0])


if __name__ == "__main__":
    sys.exit(unittest.main())
