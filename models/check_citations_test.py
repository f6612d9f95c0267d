#!/usr/bin/env python3
"""Fixture tests of check_citations.py: a small source tree and a model
citing it, changed one way at a time; each stale citation must make the
check fail with exit 1 and name the model's line, and a tree that still
says what the model quotes must pass.

    models/check_citations_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_citations.py")

WIDGET = [
    "void Widget::post() {",
    "  claim_.store(true, std::memory_order_release);",
    "  notify(kWake, 3);",
    "}",
]

# Citations that hold for WIDGET: a quoted call with its values, a bare
# name used as a call, prose over a range, the last line, a line reached
# through another.
HOLDING = [
    "widget.cpp:2, claim_.store(true, std::memory_order_release)",
    "widget.cpp:3, notify(kWake, 3)",
    "widget.cpp:1-4, the whole post",
    "widget.cpp:4, the end",
    "widget.cpp:3 -> 2, reached from the store",
]


def model_text(citations):
    return "".join(f"/* {citation} */\nskip;\n" for citation in citations)


class CitationCheck(unittest.TestCase):

    def run_check(self, source=WIDGET, citations=HOLDING, extra_files=(), root=None, model=None):
        with tempfile.TemporaryDirectory() as scratch:
            os.makedirs(os.path.join(scratch, "src"))
            with open(os.path.join(scratch, "src", "widget.cpp"), "w", encoding="utf-8") as f:
                f.write("\n".join(source) + "\n")
            for path in extra_files:
                os.makedirs(os.path.dirname(os.path.join(scratch, path)), exist_ok=True)
                with open(os.path.join(scratch, path), "w", encoding="utf-8") as f:
                    f.write("\n".join(WIDGET) + "\n")
            model_path = os.path.join(scratch, "m.pml")
            with open(model_path, "w", encoding="utf-8") as f:
                f.write(model_text(citations))
            args = [sys.executable, CHECK, "--root", root or scratch, model or model_path]
            return subprocess.run(args, capture_output=True, text=True, timeout=60)

    def test_a_tree_that_says_what_the_model_quotes_passes(self):
        result = self.run_check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("5 citations in 1 models, 2 quoting code; 0 do not hold", result.stdout)

    def test_each_stale_citation_fails_naming_the_models_line(self):
        moved = WIDGET[:2] + ["  // a line put in"] + WIDGET[2:]
        rewritten = list(WIDGET)
        rewritten[1] = "  flag_.exchange(true, std::memory_order_release);"
        renamed = list(WIDGET)
        renamed[2] = "  wake(kWake, 3);"
        new_value = list(WIDGET)
        new_value[2] = "  notify(kWake, 4);"
        new_constant = list(WIDGET)
        new_constant[2] = "  notify(kSleep, 3);"
        cases = [
            # (what changed, source, citations, the stale citation's model line, words of the message)
            ("the cited line moved down", moved, HOLDING, 3, "reads"),
            ("the call rewritten, its values kept", rewritten, HOLDING, 1, "reads"),
            ("the called name changed", renamed, HOLDING, 3, "reads"),
            ("a value passed changed", new_value, HOLDING, 3, "3 ..."),
            ("a constant passed changed", new_constant, HOLDING, 3, "kWake"),
            ("a line one past the end", WIDGET, HOLDING + ["widget.cpp:5, the end"], 11, "has 4 lines"),
            ("a range one past the end", WIDGET, HOLDING + ["widget.cpp:3-5, the end"], 11, "has 4 lines"),
            ("a line reached through one past the end", WIDGET,
             HOLDING + ["widget.cpp:2 -> 5, reached"], 11, "has 4 lines"),
            ("a range that runs backwards", WIDGET, HOLDING + ["widget.cpp:3-2, the end"], 11, "has 4 lines"),
            ("line 0", WIDGET, HOLDING + ["widget.cpp:0, the start"], 11, "has 4 lines"),
            ("a file the tree does not hold", WIDGET, HOLDING + ["gadget.cpp:1, the start"], 11,
             "no such file"),
        ]
        for what, source, citations, line, words in cases:
            with self.subTest(what):
                result = self.run_check(source=source, citations=citations)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                failures = [l for l in result.stdout.splitlines() if l.startswith("m.pml:")]
                self.assertEqual(len(failures), 1, result.stdout)
                self.assertTrue(failures[0].startswith(f"m.pml:{line}: cites "), failures[0])
                self.assertIn(words, failures[0])
                self.assertIn("; 1 do not hold", result.stdout)

    def test_a_name_held_twice_in_the_tree_fails(self):
        result = self.run_check(extra_files=["other/widget.cpp"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("several: ", result.stdout)

    def test_bad_usage_is_exit_2(self):
        for what, kwargs in [("no such root", {"root": "/nonexistent-root"}),
                             ("no such model", {"model": "/nonexistent.pml"})]:
            with self.subTest(what):
                result = self.run_check(**kwargs)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


if __name__ == "__main__":
    unittest.main()
