#!/usr/bin/env python3
"""scripts/check-links on small planted trees: a clean one passes, each planted fault fails with
its message. Run by CTest (check_links_test)."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-links")

# Three libraries, low <- mid <- top, and a test of top. Each case replaces a piece.
BASE = {
    "low_link": "PUBLIC",        # how mid links low
    "top_links": "mid",          # what top links
    "mid_h": '#include "zelnor/low/low.h"\n',
    "top_cpp": '#include "zelnor/mid/mid.h"\n',
    "test_cpp": '#include "zelnor/top/top.h"\n',
}


def plant(root, case):
    files = {
        "CMakeLists.txt": f"""
            cmake_minimum_required(VERSION 3.25)
            project(planted LANGUAGES CXX)
            add_library(low STATIC src/zelnor/low/low.cpp)
            target_include_directories(low PUBLIC src)
            add_library(mid STATIC src/zelnor/mid/mid.cpp)
            target_link_libraries(mid {case['low_link']} low)
            add_library(top STATIC src/zelnor/top/top.cpp)
            target_link_libraries(top PUBLIC {case['top_links']})
            add_executable(top_test src/zelnor/top/top_test.cpp)
            target_link_libraries(top_test PRIVATE top)
            """,
        "src/zelnor/low/low.h": "int Low();\n",
        "src/zelnor/low/low.cpp": '#include "zelnor/low/low.h"\nint Low() { return 1; }\n',
        "src/zelnor/mid/mid.h": case["mid_h"] + "int Mid();\n",
        "src/zelnor/mid/mid.cpp": '#include "zelnor/mid/mid.h"\nint Mid() { return 2; }\n',
        "src/zelnor/top/top.h": "int Top();\n",
        "src/zelnor/top/top.cpp": '#include "zelnor/top/top.h"\n' + case["top_cpp"] +
                                  "int Top() { return 3; }\n",
        "src/zelnor/top/top_test.cpp": case["test_cpp"] + "int main() { return 0; }\n",
    }
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(textwrap.dedent(text))


def run(**changes):
    case = dict(BASE, **changes)
    with tempfile.TemporaryDirectory() as root:
        plant(root, case)
        done = subprocess.run([sys.executable, SCRIPT, root], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stderr


class CheckLinksTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, err = run()
        self.assertEqual(code, 0, err)

    def test_planted_faults_fail(self):
        cases = [
            ("a source includes a library reached only privately",
             dict(low_link="PRIVATE", mid_h="",
                  top_cpp='#include "zelnor/mid/mid.h"\n#include "zelnor/low/low.h"\n'),
             "src/zelnor/top/top.cpp: includes src/zelnor/low/low.h of low, which top does not "
             "link"),
            ("a header used outside its library includes a private link",
             dict(low_link="PRIVATE"),
             "src/zelnor/mid/mid.h: includes src/zelnor/low/low.h of low, which mid does not "
             "hand on"),
            ("a test includes a library its target does not link",
             dict(test_cpp='#include "zelnor/top/top.h"\n#include "zelnor/low/low.h"\n',
                  low_link="PRIVATE", mid_h=""),
             "src/zelnor/top/top_test.cpp: includes src/zelnor/low/low.h of low, which top_test "
             "does not link"),
            ("a library links one it does not use",
             dict(top_links="mid low"),
             "top links low but includes none of its headers"),
        ]
        for name, changes, message in cases:
            with self.subTest(name):
                code, err = run(**changes)
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
