"""Every text the sources throw is in the house form "<Class>: <what is wrong>." unless it is one of
the texts that hosts and tests already rely on, listed in error-texts-frozen.txt and kept verbatim.

Run by ctest; by hand: python3 -m unittest -v ErrorTextsTest (in test/). With --list it prints every
throw site and its form instead; with --freeze it rewrites the table from the tree (only when a text
that hosts rely on is deliberately kept in an older form).
"""
import os
import re
import sys
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCANNED = ("include", "src", "tools", "python/src")
FROZEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "error-texts-frozen.txt")

_throw = re.compile(r"\bthrow\s+(?:[A-Za-z_]\w*::)*(\w*Exception)\s*\(")
_literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
_house = re.compile(r"^[A-Z]\w*(::~?\w+)*: \S")
_spaced = re.compile(r"^[A-Z]\w*(::~?\w+)* : ")


def form(text):
    """'house', 'spaced' ("Class : ...") or 'none' for a text's start (None: no literal at all)."""
    if text is None:
        return "none"
    if _house.match(text):
        return "house"
    if _spaced.match(text):
        return "spaced"
    return "none"


def _arguments(source, start):
    """The text between the parenthesis opened just before `start` and its match."""
    depth, i, in_string = 1, start, False
    while i < len(source) and depth:
        c = source[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        i += 1
    return source[start:i - 1]


def throw_sites(root=SOURCE_DIR):
    """(path, line, exception class, first string literal of the arguments or None)."""
    sites = []
    for top in SCANNED:
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as f:
                    source = f.read()
                relative = os.path.relpath(path, root)
                for match in _throw.finditer(source):
                    literal = _literal.search(_arguments(source, match.end()))
                    line = source.count("\n", 0, match.start()) + 1
                    sites.append((relative, line, match.group(1), literal.group(1) if literal else None))
    return sorted(sites)


def _key(path, text):
    return path + "\t" + (text if text is not None else "<no literal>")


def frozen_keys():
    with open(FROZEN, encoding="utf-8") as f:
        return {line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")}


class ErrorTextsTest(unittest.TestCase):
    def test_the_form_of_a_text(self):
        cases = [
            ('Op: the result of "MakeOp" is of type "IntData", not "FloatData".', "house"),
            ("MedianCutSampler: subdivisionDepth must be 0 or more, not -1.", "house"),
            ("Font::image: the atlas is too large.", "house"),
            ("DisplayDriverServer::setPortRange : The min port must be <= max port.", "spaced"),
            ("ImageReader : bad header", "spaced"),
            ("Unknown input space", "none"),
            ('Child parameter \\"a\\" already exists.', "none"),
            ("op: lower-case class", "none"),
            (None, "none"),
        ]
        for text, expected in cases:
            self.assertEqual(form(text), expected, text)

    def test_sites_are_found_with_their_first_literal(self):
        sites = throw_sites()
        self.assertGreater(len(sites), 100)
        self.assertTrue(any(text and text.startswith("MedianCutSampler: ") for _, _, _, text in sites))

    def test_every_text_not_in_the_house_form_is_frozen(self):
        frozen = frozen_keys()
        new = ["%s:%d: %s(\"%s\")" % (path, line, kind, text)
               for path, line, kind, text in throw_sites()
               if form(text) != "house" and _key(path, text) not in frozen]
        self.assertFalse(new, "texts not in the house form \"<Class>: <what is wrong>.\" "
                              "(see CONTRIBUTING.md, Error texts):\n  " + "\n  ".join(new))


def _list():
    counts = {}
    for path, line, kind, text in throw_sites():
        counts[form(text)] = counts.get(form(text), 0) + 1
        print("%-7s %s:%d %s %s" % (form(text), path, line, kind, text if text is not None else "<no literal>"))
    print(", ".join("%s %d" % item for item in sorted(counts.items())))


def _freeze():
    keys = sorted({_key(path, text) for path, _, _, text in throw_sites() if form(text) != "house"})
    with open(FROZEN, "w", encoding="utf-8") as f:
        f.write("# Thrown texts kept in their older forms, because hosts and tests rely on them: one per\n"
                "# line, the source file, a tab, and the text's first string literal. New texts take the\n"
                "# house form instead and do not belong here. Made by ErrorTextsTest.py --freeze.\n")
        for key in keys:
            f.write(key + "\n")


if __name__ == "__main__":
    if "--list" in sys.argv:
        _list()
    elif "--freeze" in sys.argv:
        _freeze()
    else:
        unittest.main()
