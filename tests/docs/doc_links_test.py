#!/usr/bin/env python3
"""The link checker finds the links a moved page or a renamed heading breaks, and only those."""

import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "scripts", "check-doc-links.py")
module_spec = importlib.util.spec_from_file_location("check_doc_links", CHECKER)
checker = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(checker)

TARGET = """# Guide

## Routers and handlers
## The pipeline: source → inbox
## Filters
## Filters
## `F` and states
"""


class BrokenLinks(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "docs"))
        with open(os.path.join(self.root, "docs", "guide.md"), "w", encoding="utf-8") as file:
            file.write(TARGET)
        open(os.path.join(self.root, "LICENSE"), "w").close()

    def problems(self, text):
        with open(os.path.join(self.root, "README.md"), "w", encoding="utf-8") as file:
            file.write(text)
        return checker.broken_links(self.root, "README.md")

    def test_links_that_resolve(self):
        cases = [
            "[guide](docs/guide.md)",
            "[licence](LICENSE)",
            "[routers](docs/guide.md#routers-and-handlers)",
            "[pipeline](docs/guide.md#the-pipeline-source--inbox)",
            "[second of two](docs/guide.md#filters-1)",
            "[code in a heading](docs/guide.md#f-and-states)",
            "[outside](https://core.telegram.org/bots/api#sendinvoice)",
            "![a picture](docs/guide.md \"its title\")",
            "[here](#a-heading-here)\n\n## A heading here",
            "`[in a code span](missing.md)`",
            "```\n[in a code block](missing.md)\n```",
            "[ref]: docs/guide.md",
        ]
        for text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.problems(text), [])

    def test_links_that_are_broken(self):
        cases = [
            ("[moved](docs/old.md)", "no file docs/old.md"),
            ("[renamed](docs/guide.md#routers)", "no heading with the anchor #routers"),
            ("[third of two](docs/guide.md#filters-2)", "#filters-2"),
            ("[up](../elsewhere.md)", "outside the repository"),
            ("see [a](docs/guide.md) and [b](docs/gone.md)", "no file docs/gone.md"),
            ("```sh\nx\n```\n[after a block](gone.md)", "README.md:4: gone.md"),
            ("[ref]: docs/nowhere.md", "no file docs/nowhere.md"),
        ]
        for text, problem in cases:
            with self.subTest(text=text):
                found = self.problems(text)
                self.assertEqual(len(found), 1, found)
                self.assertIn(problem, found[0])


if __name__ == "__main__":
    sys.exit(unittest.main())
