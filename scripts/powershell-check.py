#!/usr/bin/env python3
"""Parses every PowerShell text the program hands to powershell.exe.

No Windows machine runs here, and the tests only match these texts as text,
so a missing brace or an unclosed string would reach Windows unnoticed. The
texts are written out by the test program powershell_texts and parsed with
tree-sitter's PowerShell grammar; any error or missing node fails the check,
with its line and column.

The grammar forgives less than PowerShell in a few corners, but it is no
PowerShell: it does not resolve commands or check types, and a text it
accepts can still fail when it runs.

usage: powershell-check.py [--python PYTHON] <powershell_texts program>
--python names the interpreter that has the packages (scripts/python-tools.sh);
the check runs itself again under it. Exit 77 when the packages are missing
(CTest shows the test as skipped; 1 where no test may skip, QUORVEL_NO_SKIPS=1).
"""
import os
import pathlib
import subprocess
import sys
import tempfile

# Texts the grammar must refuse: a parser that accepts these would pass
# anything.
BROKEN = {
    "unclosed block": "if ($a) { Write-Output 'x'\n",
    "unclosed string": "$path = 'C:\\Quorvel\nWrite-Output $path\n",
    "condition without its parenthesis": "if ($a { exit 1 }\n",
}


def missing_packages(message):
    print(f"powershell check: {message} (scripts/python-tools.sh installs them)")
    return 1 if os.environ.get("QUORVEL_NO_SKIPS") == "1" else 77


def problems(parser, text):
    """The error and missing nodes of the text's parse, as "line:column: what"."""
    tree = parser.parse(text.encode("utf-8"))
    lines = text.splitlines()
    found = []
    stack = [tree.root_node]
    while stack:
        node = stack.pop()
        if node.is_error or node.is_missing:
            row, column = node.start_point  # (column in bytes: close enough for a message)
            what = f"missing {node.type}" if node.is_missing else "syntax error"
            near = lines[row][column:column + 40] if row < len(lines) else ""
            found.append(f"{row + 1}:{column + 1}: {what} near {near!r}")
        elif node.has_error:
            stack.extend(node.children)
    return sorted(found)


def main(argv):
    if len(argv) >= 2 and argv[0] == "--python":
        python, argv = argv[1], argv[2:]
        if os.path.abspath(python) != os.path.abspath(sys.executable):
            if not os.access(python, os.X_OK):
                return missing_packages(f"no Python with the PowerShell grammar at {python}")
            return subprocess.call([python, __file__] + argv)
    if len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        import tree_sitter
        import tree_sitter_powershell
    except ImportError as error:
        return missing_packages(f"the PowerShell grammar is not installed ({error})")
    parser = tree_sitter.Parser(tree_sitter.Language(tree_sitter_powershell.language()))

    failures = []
    for name, text in BROKEN.items():
        if not problems(parser, text):
            failures.append(f"the grammar accepted a broken text ({name}): the check could not catch anything")

    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([argv[0], folder], check=True)
        texts = sorted(pathlib.Path(folder).glob("*.ps1"))
        if not texts:
            failures.append("the program wrote no PowerShell text")
        for path in texts:
            text = path.read_text(encoding="utf-8")
            for problem in problems(parser, text):
                failures.append(f"{path.name}:{problem}")
            print(f"parsed {path.name}: {len(text.splitlines())} lines")
    for failure in failures:
        print(f"powershell check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
