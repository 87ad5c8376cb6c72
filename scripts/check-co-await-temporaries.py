#!/usr/bin/env python3
"""Flags co_await expressions that build a braced aggregate or a copying lambda as an argument.

GCC 12 destroys such a temporary twice when it is created inside a co_await expression (a double
free at run time), so the code base builds them in named variables first:

    SendMessageParams request{.chat_id = id, .text = text};
    co_await bot.send_message(std::move(request));

Empty braces and lambdas that capture only `this` or references are harmless and not flagged.
Run from the repository root; exits 1 when something is found.
"""
import pathlib
import re
import sys

BRACED = re.compile(r'(\(|,)\s*\{(?!\s*\})|\w\s*\{(?!\s*\})')
LAMBDA = re.compile(r'(\(|,)\s*\[([^\]]*)\]\s*(\(|\{|mutable|->)')


def copies_something(captures: str) -> bool:
    for capture in (c.strip() for c in captures.split(',')):
        if capture and capture not in ('this', '&', '*this') and not capture.startswith('&'):
            return True
    return False


def main() -> int:
    found = 0
    roots = ['framework', 'host', 'stars_pay', 'emulator', 'app', 'tests', 'bench', 'examples']
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob('*.[ch]pp')):
            # Comments blanked out, line breaks kept for the line numbers.
            text = re.sub(r'//[^\n]*', '', path.read_text(encoding='utf-8'))
            for match in re.finditer(r'\bco_await\b', text):
                end = text.find(';', match.end())
                expression = text[match.end():end]
                lambdas = [m for m in LAMBDA.finditer(expression) if copies_something(m.group(2))]
                # Lambda bodies may hold braces of their own; only look for braced temporaries
                # in expressions without a lambda.
                braced = not LAMBDA.search(expression) and BRACED.search(expression)
                if lambdas or braced:
                    line = text.count('\n', 0, match.start()) + 1
                    print(f'{path}:{line}: a temporary built inside co_await; name it first')
                    found += 1
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
