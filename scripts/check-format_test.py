#!/usr/bin/env python3
"""scripts/check-format on small planted trees with the tree's .clang-format: a formatted one
passes, each planted fault fails with its file and line, and in a checkout only tracked files are
checked. Run by CTest (check_format_test); skipped where clang-format-16 is not installed."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-format")
STYLE = os.path.join(HERE, "..", ".clang-format")
FORMATTER = os.environ.get("ZELNOR_CLANG_FORMAT", "clang-format-16")

CLEAN = {
    "src/zelnor/a/a.h": """
        #pragma once

        #include <string>

        namespace zelnor::a {

        // Lines of an indented comment are examples:
        //   kept   as  written
        std::string Name(int id);

        }  // namespace zelnor::a
        """,
    "src/zelnor/a/a.cpp": """
        #include "zelnor/a/a.h"

        #include <string>
        #include <vector>

        #include "zelnor/b/b.h"

        namespace zelnor::a {

        std::string Name(int id) { return std::to_string(id); }

        }  // namespace zelnor::a
        """,
}


def write_tree(root, files):
    shutil.copy(STYLE, os.path.join(root, ".clang-format"))
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))


def check(root):
    done = subprocess.run([sys.executable, SCRIPT, root], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    return done.returncode, done.stderr


def run(files):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        return check(root)


@unittest.skipIf(shutil.which(FORMATTER) is None, FORMATTER + " is not installed")
class CheckFormatTest(unittest.TestCase):
    def test_formatted_tree_passes(self):
        code, err = run(CLEAN)
        self.assertEqual(code, 0, err)
        self.assertIn("2 files formatted", err)

    def test_planted_faults_fail_with_their_place(self):
        long_call = "int f() { return g(" + ", ".join(f"argument_{i}" for i in range(12)) + "); }\n"
        cases = [
            # a line over the column limit
            ("src/zelnor/a/b.cpp", long_call, "b.cpp:1"),
            # includes out of order within their block
            ("src/zelnor/a/c.cpp", '#include <vector>\n#include <string>\n', "c.cpp:1"),
            # a brace on a line of its own, in a header
            ("src/zelnor/a/d.h", "#pragma once\n\nnamespace zelnor::a {\n\nstruct D\n{\n  int x;\n};\n\n"
             "}  // namespace zelnor::a\n", "d.h:5"),
            # a tab for indentation, in a test
            ("src/zelnor/a/a_test.cpp", "void T() {\n\tint x = 1;\n}\n", "a_test.cpp:2"),
        ]
        for path, text, place in cases:
            with self.subTest(path=path):
                code, err = run(dict(CLEAN, **{path: text}))
                self.assertEqual(code, 1, err)
                self.assertIn(place, err)
                self.assertIn("1 files not formatted", err)

    def test_a_checkout_checks_its_tracked_files_only(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            git = ["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
            subprocess.run(git + ["init", "-q"], check=True)
            subprocess.run(git + ["add", "."], check=True)
            subprocess.run(git + ["commit", "-q", "-m", "tree"], check=True)
            with open(os.path.join(root, "src/zelnor/a/untracked.cpp"), "w") as f:
                f.write("int   untracked ;\n")
            code, err = check(root)
            self.assertEqual(code, 0, err)
            # tracked, it is checked
            subprocess.run(git + ["add", "src/zelnor/a/untracked.cpp"], check=True)
            code, err = check(root)
            self.assertEqual(code, 1, err)
            self.assertIn("untracked.cpp:1", err)


if __name__ == "__main__":
    unittest.main()
