#!/usr/bin/env python3
"""Checks the code citations in the models' comments against the code.

    models/check_citations.py --root SOURCE_DIR MODEL.pml...

A citation names a file and a line or a range, e.g.
"server_done_notification.cpp:7, claim_.load" or
"active_objects.cpp:116-118, notify when the worker sleeps"; "130 -> 76"
cites line 130, reached through line 76. Every cited line must exist. When
the text after the comma quotes code, the code up to its first "(" must
appear on the cited lines (spaces aside; "..." stands for any text), and so
must every value the quoted call passes (true, false, nullptr, a number, a
kConstant); names of arguments may stand for what is passed ("predicate").
So a change that moves or alters a cited line fails here until the model is
looked at again. Prose after the comma ("the lock goes", "with mutex_ held")
is not checked.

Exit codes: 0 all citations hold, 1 a citation does not, 2 bad usage or a
cited file that cannot be found.
"""
import argparse
import os
import re
import sys

EXIT_OK = 0
EXIT_MISMATCH = 1
EXIT_USAGE = 2

CITATION = re.compile(
    r"(?P<file>[A-Za-z_][A-Za-z0-9_]*\.(?:cpp|h)):(?P<first>\d+)"
    r"(?:-(?P<last>\d+))?(?:\s*->\s*(?P<via>\d+))?(?P<rest>.*)")
# Where the quoted text ends: a colon or an opening parenthesis after a
# space (prose follows), a semicolon, the end of the comment.
QUOTE_END = re.compile(r":\s| \(|;|\*/|$")
TWO_WORDS = re.compile(r"[A-Za-z_]\s+[A-Za-z_]")
BARE_WORD = re.compile(r"[A-Za-z]+")
VALUE = re.compile(r"\b(?:true|false|nullptr|k[A-Z]\w*|\d+)\b")
SKIPPED_DIRS = {".git", "build"}


def quoted_code(rest):
    """The code that `rest` (the text after the line numbers) quotes, as its
    head and the values its call passes, or None."""
    if not rest.startswith(", "):
        return None
    text = rest[2:]
    # A call in the quote: only what comes before its arguments is checked.
    end = QUOTE_END.search(text)
    stop = end.start()
    paren = text.find("(")
    values = []
    if 0 <= paren < stop:
        head = text[:paren].strip()
        followed_by = "("
        values = VALUE.findall(arguments(text[paren:]))
    else:
        head = text[:stop].strip()
        followed_by = text[stop:stop + 1]
    if not head or head.startswith("`") or TWO_WORDS.search(head):
        return None
    # A single plain word is code only where the model uses it as a name:
    # called, or followed by a colon ("enqueue: may throw").
    if BARE_WORD.fullmatch(head) and followed_by not in ("(", ":"):
        return None
    return head, values


def arguments(text):
    """The argument list that opens `text` (at its "("), up to its closing
    parenthesis or, for a quote that goes on in the next comment line, the
    end of the line."""
    depth = 0
    for at, char in enumerate(text):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if depth == 0:
            return text[1:at]
    return text[1:]


def squeeze(text):
    return re.sub(r"\s+", "", text)


def appears(code, lines):
    """Whether `code` appears in the joined `lines`, "..." matching anything."""
    parts = [re.escape(squeeze(part)) for part in code.split("...")]
    return re.search(".*?".join(parts), squeeze(" ".join(lines))) is not None


def find_sources(root):
    sources = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
        for name in files:
            if name.endswith((".cpp", ".h")):
                sources.setdefault(name, []).append(os.path.join(folder, name))
    return sources


def check_model(model, root, sources, cache, tally):
    failures = []
    with open(model, encoding="utf-8") as handle:
        model_lines = handle.read().splitlines()
    where_model = os.path.relpath(model, root)
    for number, line in enumerate(model_lines, start=1):
        for match in CITATION.finditer(line):
            tally["citations"] += 1
            name = match.group("file")
            where = f"{where_model}:{number}"
            paths = sources.get(name, [])
            if len(paths) != 1:
                found = "no such file" if not paths else "several: " + ", ".join(
                    os.path.relpath(p, root) for p in paths)
                failures.append(f"{where}: cites {name}, but the tree holds {found}; "
                                f"name the file the model describes")
                continue
            path = paths[0]
            if path not in cache:
                with open(path, encoding="utf-8") as handle:
                    cache[path] = handle.read().splitlines()
            code_lines = cache[path]
            first = int(match.group("first"))
            last = int(match.group("last") or first)
            cited = f"{name}:{match.group(0)[len(name) + 1:].split(',')[0].strip()}"
            numbers = [first, last] + ([int(match.group("via"))] if match.group("via") else [])
            beyond = [n for n in numbers if n < 1 or n > len(code_lines)]
            if beyond or last < first:
                failures.append(f"{where}: cites {cited}, but {os.path.relpath(path, root)} has "
                                f"{len(code_lines)} lines; look at the model again and cite the "
                                f"lines it describes")
                continue
            quote = quoted_code(match.group("rest"))
            if quote is None:
                continue
            tally["quoted"] += 1
            code, values = quote
            named = code_lines[first - 1:last]
            missing = [v for v in values if not re.search(rf"\b{v}\b", " ".join(named))]
            if missing:
                code = f"{code}(... {', '.join(missing)} ...)"
            if missing or not appears(quote[0], named):
                shown = " | ".join(l.strip() for l in named)
                failures.append(f"{where}: cites {cited} as \"{code}\", but "
                                f"{os.path.relpath(path, root)}:{first} reads \"{shown}\"; "
                                f"look at the model again and cite the line that does this")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree the models describe")
    parser.add_argument("models", nargs="+", help="Promela models to check")
    args = parser.parse_args()
    if not os.path.isdir(args.root):
        print(f"check_citations.py: no folder {args.root}; give the source tree with --root",
              file=sys.stderr)
        return EXIT_USAGE
    sources = find_sources(args.root)
    cache = {}
    tally = {"citations": 0, "quoted": 0}
    failures = []
    for model in args.models:
        if not os.path.isfile(model):
            print(f"check_citations.py: no model file {model}; give the path of a .pml file",
                  file=sys.stderr)
            return EXIT_USAGE
        failures += check_model(model, args.root, sources, cache, tally)
    for failure in failures:
        print(failure)
    print(f"check_citations.py: {tally['citations']} citations in {len(args.models)} models, "
          f"{tally['quoted']} quoting code; {len(failures)} do not hold")
    return EXIT_MISMATCH if failures else EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
