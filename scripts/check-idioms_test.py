#!/usr/bin/env python3
"""scripts/check-idioms on small planted trees: a clean one passes, each planted fault fails with
its file and line. Run by CTest (check_idioms_test)."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-idioms")

CLEAN = {
    "src/zelnor/a/a.cpp": """
        Status Save(const Context& ctx) {
          if (Status st = Check(ctx); !st) return Fail(st.error());
          if (st.ok() && ready) return Ok();   // a positive test is not propagation
          // a comment may say !st.ok()
          const char* text = "!st.ok()";
          return Ok();
        }
        """,
    "src/zelnor/a/a_test.cpp": """
        TEST(A, B) { ASSERT_FALSE(!st.ok()); }   // tests may spell it out
        namespace zelnor::a::testsupport {}
        """,
    "tests/support/helpers.h": "namespace zelnor::testsupport {}\n",
    # Public headers: CamelCase functions, members, initialisers and private namespaces pass.
    "src/zelnor/a/a.h": """
        #pragma once
        #define zelnor_macro(x) (x)
        namespace zelnor::a {
        Status Save(const Context& ctx);  // lowerCamel in a comment: readRows()
        template <class T>
        Result<T> Load(std::string_view key);
        class Store {
         public:
          Status save(int x);
          bool ok() const { return check(x_); }
         private:
          int x_;
        };
        inline Store::Store(std::string sql) : sql_(std::move(sql)) {}
        constexpr auto kPick = [](int v) { return helper(v); };
        namespace internal {
        std::string columnList(std::string_view table);
        }  // namespace internal
        namespace detail { inline int twice(int v) { return v * 2; } }
        extern "C" { int c_callback(void* p); }
        }  // namespace zelnor::a
        """,
    "src/zelnor/a/a_internal.h": "namespace zelnor::a {\nStatus readRows(int n);\n}\n",
    "src/zelnor/a/internal.h": "namespace zelnor::a {\nStatus readRows(int n);\n}\n",
    "src/zelnor/a/a_testing.h": "namespace zelnor::a {\nStatus seedRows(int n);\n}\n",
    "tests/support/rows.h": "namespace zelnor::testsupport {\nStatus seedRows(int n);\n}\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(textwrap.dedent(text))
        done = subprocess.run([sys.executable, SCRIPT, root], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stderr


class CheckIdiomsTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, err = run(CLEAN)
        self.assertEqual(code, 0, err)

    def test_planted_faults_fail_with_their_place(self):
        cases = [
            ("src/zelnor/a/b.cpp", "int f() {\n  if (!st.ok()) return 1;\n}\n", "b.cpp:2", "!x.ok()"),
            ("src/zelnor/a/b.cpp", "if (!json::Unmarshal(text, &v).ok()) return;\n", "b.cpp:1",
             "!x.ok()"),
            ("src/zelnor/a/b.h", "bool g() { return !p->q.r().ok(); }\n", "b.h:1", "!x.ok()"),
            ("src/zelnor/a/b_testing.h", "namespace zelnor::a::testing {\n}\n", "b_testing.h:1",
             "namespace named testing"),
            ("tests/support/c.h", "namespace testing {\n}\n", "c.h:1", "namespace named testing"),
            ("bench/d.cpp", "namespace zelnor::bench::testing { }\n", "d.cpp:1",
             "namespace named testing"),
            ("src/zelnor/a/e.h", "namespace zelnor::a {\n\nStatus readRows(\n    int n);\n}\n",
             "e.h:3", "`readRows` is a lowerCamel helper"),
            ("src/zelnor/a/e.h", "namespace zelnor::a {\ninline int twice(int v) { return 2 * v; }\n}\n",
             "e.h:2", "`twice` is a lowerCamel helper"),
            ("src/zelnor/a/e.h", "namespace zelnor {\nnamespace a {\ntemplate <class T>\n"
             "Status scanAll(T* out);\n}\n}\n", "e.h:4", "`scanAll` is a lowerCamel helper"),
        ]
        for path, text, place, words in cases:
            with self.subTest(path=path, text=text):
                code, err = run(dict(CLEAN, **{path: text}))
                self.assertEqual(code, 1, err)
                self.assertIn(place, err)
                self.assertIn(words, err)


if __name__ == "__main__":
    unittest.main()
