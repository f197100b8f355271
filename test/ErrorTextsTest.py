"""Every text the sources throw is in the house form "<Class>: <what is wrong>." unless it is one of
the texts that hosts and tests already rely on, listed in error-texts-frozen.txt and kept verbatim.
In the libraries a house-form text is made by Tavik::errorText( "<Class>", "<what is wrong>" )
(src/Tavik/ErrorText.h), which puts the ": " and the full stop: a string literal there that begins in
the house form itself is either frozen or a text that bypasses the helper.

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
# Where house-form texts go through Tavik::errorText.
LIBRARIES = ("include", "src", "python/src")
FROZEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "error-texts-frozen.txt")

_throw = re.compile(r"\bthrow\s+(?:[A-Za-z_]\w*::)*(\w*Exception)\s*\(")
_literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
_house = re.compile(r"^[A-Z]\w*(::~?\w+)*: \S")
_spaced = re.compile(r"^[A-Z]\w*(::~?\w+)* : ")
_where = re.compile(r"^[A-Z]\w*(::~?\w+)*$")
_helper = re.compile(r"^\s*(?:Tavik::)?errorText\s*\(")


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


def _sources(root, tops):
    """(relative path, text) of every C++ source under `tops`."""
    for top in tops:
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(directory, name)
                    with open(path, encoding="utf-8") as f:
                        yield os.path.relpath(path, root), f.read()


def _helper_text(arguments):
    """The text a call of errorText in `arguments` makes, as far as its literals tell ("Where: what"),
    or None when the arguments do not start with the call."""
    match = _helper.match(arguments)
    if not match:
        return None
    literals = _literal.findall(_arguments(arguments, match.end()))
    if not literals:
        return None
    return literals[0] + ": " + (literals[1] if len(literals) > 1 else "")


def throw_sites(root=SOURCE_DIR):
    """(path, line, exception class, first string literal of the arguments or None); for a text made by
    errorText, "Where: " and the first literal of what follows it."""
    sites = []
    for relative, source in _sources(root, SCANNED):
        for match in _throw.finditer(source):
            arguments = _arguments(source, match.end())
            text = _helper_text(arguments)
            if text is None:
                literal = _literal.search(arguments)
                text = literal.group(1) if literal else None
            line = source.count("\n", 0, match.start()) + 1
            sites.append((relative, line, match.group(1), text))
    return sorted(sites)


def _code_literals(source):
    """(offset, text) of each string literal outside comments."""
    literals, i = [], 0
    while i < len(source):
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = len(source) if i < 0 else i
        elif source.startswith("/*", i):
            i = source.find("*/", i + 2)
            i = len(source) if i < 0 else i + 2
        elif source[i] == "'":
            # A character literal, '"' among them.
            end = i + 1
            while end < len(source) and source[end] != "'":
                end += 2 if source[end] == "\\" else 1
            i = end + 1
        elif source[i] == '"':
            match = _literal.match(source, i)
            if not match:
                i += 1
                continue
            literals.append((i, match.group(1)))
            i = match.end()
        else:
            i += 1
    return literals


def bypassing_literals(root=SOURCE_DIR):
    """(path, line, literal) of the libraries' string literals that begin in the house form (so make a
    house-form text without errorText), and of errorText calls whose first argument is no class name."""
    found = []
    for relative, source in _sources(root, LIBRARIES):
        if relative == os.path.join("src", "Tavik", "ErrorText.h"):
            continue
        for offset, text in _code_literals(source):
            if _house.match(text):
                found.append((relative, source.count("\n", 0, offset) + 1, text))
        for match in re.finditer(r"\berrorText\s*\(", source):
            first = _literal.match(source[match.end():].lstrip())
            if first and not _where.match(first.group(1)):
                found.append((relative, source.count("\n", 0, match.start()) + 1, first.group(1)))
    return sorted(found)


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

    def test_the_text_the_helper_makes_is_seen_as_house_form(self):
        self.assertEqual(_helper_text(' errorText( "Op", "the result of \\"" + name )'), 'Op: the result of \\"')
        self.assertEqual(_helper_text(' Tavik::errorText( "Font::image", text )'), "Font::image: ")
        self.assertIsNone(_helper_text(' "Op: " + errorText( "Op", "x" )'))
        self.assertEqual(form(_helper_text('errorText( "Op", "x" )')), "house")

    def test_literals_in_comments_are_not_code(self):
        source = ('// "Op: in a comment."\n/* "Op: a block comment." */\n'
                  'char q = \'"\'; f( "Op: code." );\n')
        self.assertEqual([text for _, text in _code_literals(source)], ["Op: code."])

    def test_house_form_texts_of_the_libraries_go_through_the_helper(self):
        frozen = frozen_keys()
        bypassing = ["%s:%d: \"%s\"" % (path, line, text) for path, line, text in bypassing_literals()
                     if _key(path, text) not in frozen]
        self.assertFalse(bypassing, "house-form texts made without Tavik::errorText( \"<Class>\", \"<what is "
                                    "wrong>\" ) (src/Tavik/ErrorText.h), or a helper call whose first "
                                    "argument is not a class name:\n  " + "\n  ".join(bypassing))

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
    keys = sorted({_key(path, text) for path, _, _, text in throw_sites() if form(text) != "house"} |
                  ({_key(path, text) for path, _, text in bypassing_literals()} & frozen_keys()))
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
