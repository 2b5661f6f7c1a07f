#!/usr/bin/env python3
"""Runs scripts/tidy-run.py over a tiny tree with its own compile database, with
the real clang-scan-deps-19 listing the includes. Most cases use a stand-in
clang-tidy that logs the units it is asked for, so what a run analyses is
visible; the last ones use the real clang-tidy-19."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "tidy-run.py")
SCAN_DEPS = os.environ.get("CLANG_SCAN_DEPS", "clang-scan-deps-19")
CLANG_TIDY = os.environ.get("CLANG_TIDY", "clang-tidy-19")

# A stand-in clang-tidy: writes each unit it analyses to $FAKE_TIDY_LOG and
# reports a finding in a unit whose text says FINDING.
FAKE_TIDY = textwrap.dedent(
    """\
    #!/usr/bin/env python3
    import os, sys
    if "--version" in sys.argv:
        print(os.environ.get("FAKE_TIDY_VERSION", "fake clang-tidy 1.0"))
        sys.exit(0)
    unit = sys.argv[-1]
    with open(os.environ["FAKE_TIDY_LOG"], "a") as fh:
        fh.write(unit + "\\n")
    if "FINDING" in open(unit).read():
        print(unit + ":1:1: error: a finding [misc-fake]")
        sys.exit(1)
    """
)

TREE = {
    ".clang-tidy": "Checks: '-*,misc-include-cleaner'\nWarningsAsErrors: '*'\nHeaderFilterRegex: '.*/src/.*'\n",
    "src/a.cpp": '#include "a.hpp"\n#include "b.hpp"\nint a() { return b() + 1; }\n',
    "src/a.hpp": '#pragma once\n#include "b.hpp"\ninline int twice() { return 2 * b(); }\nint a();\n',
    "inc2/b.hpp": "#pragma once\nint b();\n",
    "src/c.cpp": '#include "c.hpp"\nint c() { return 3; }\n',
    "src/c.hpp": "#pragma once\nint c();\n",
}


def load_module():
    spec = importlib.util.spec_from_file_location("tidy_run", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Tree:
    """A source tree, its compile database and a cache folder, all in a
    temporary folder."""

    def __init__(self, test, files=TREE, real_tidy=False):
        self.top = tempfile.mkdtemp(prefix="tidy-run-")
        test.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.root = os.path.join(self.top, "tree")
        self.cache = os.path.join(self.top, "xdg")
        self.log = os.path.join(self.top, "analysed.log")
        self.env = dict(os.environ, XDG_CACHE_HOME=self.cache, FAKE_TIDY_LOG=self.log)
        self.env.pop("TIDY_CACHE", None)
        for rel, text in files.items():
            self.write(rel, text)
        if real_tidy:
            self.tidy = shutil.which(CLANG_TIDY)
        else:
            self.tidy = os.path.join(self.top, "fake-clang-tidy")
            with open(self.tidy, "w") as fh:
                fh.write(FAKE_TIDY)
            os.chmod(self.tidy, 0o755)
        self.flags = {"src/a.cpp": [], "src/c.cpp": []}
        self.write_database()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, text):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w") as fh:
            fh.write(text)

    def write_database(self):
        build = self.path("build")
        os.makedirs(build, exist_ok=True)
        entries = []
        for rel, extra in self.flags.items():
            args = ["/usr/bin/c++", "-std=c++20", "-I" + self.path("inc1"), "-I" + self.path("inc2")]
            args += extra + ["-o", rel + ".o", "-c", self.path(rel)]
            entries.append({"directory": build, "arguments": args, "file": self.path(rel)})
        with open(os.path.join(build, "compile_commands.json"), "w") as fh:
            json.dump(entries, fh)

    def run(self, *regexes, **env):
        """Runs the driver; returns (status, output, units analysed)."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        proc = subprocess.run(
            [
                sys.executable,
                SCRIPT,
                "-p",
                self.path("build"),
                "-j",
                "2",
                "--root",
                self.root,
                "--clang-tidy",
                self.tidy,
                "--clang-scan-deps",
                SCAN_DEPS,
                *regexes,
            ],
            capture_output=True,
            text=True,
            env=dict(self.env, **env),
        )
        output = proc.stdout + proc.stderr
        if self.tidy.endswith("fake-clang-tidy"):
            analysed = []
            if os.path.exists(self.log):
                with open(self.log) as fh:
                    analysed = sorted(os.path.relpath(line.strip(), self.root) for line in fh)
        else:
            analysed = sorted(
                os.path.relpath(m.group(1), self.root) for m in re.finditer(r"^\[\s*\d+/\d+\]\S* .* (\S+)$", output, re.M)
            )
        return proc.returncode, output, analysed

    def entries(self):
        found = []
        for folder, _dirs, names in os.walk(os.path.join(self.cache, "plivon-tidy")):
            found += [os.path.join(folder, n) for n in names if not n.startswith(".")]
        return found


def tools_missing():
    missing = [t for t in (SCAN_DEPS, CLANG_TIDY, "/usr/bin/c++") if not shutil.which(t)]
    return f"needs {', '.join(missing)} (scripts/install-deps.sh installs them)" if missing else None


@unittest.skipIf(tools_missing(), tools_missing())
class CacheKey(unittest.TestCase):
    def test_an_unchanged_tree_is_analysed_once(self):
        tree = Tree(self)
        self.assertEqual(tree.run()[2], ["src/a.cpp", "src/c.cpp"])
        status, output, analysed = tree.run()
        self.assertEqual((status, analysed), (0, []), output)
        self.assertIn("Cache: 2 of 2 units unchanged since a clean run", output)
        self.assertIn("Running clang-tidy for 0 files out of 2", output)

    def test_each_changed_input_analyses_the_units_that_read_it_again(self):
        def header(tree):
            tree.write("inc2/b.hpp", "#pragma once\nint b();\nint b2();\n")

        def nolint(tree):
            # A comment changes nothing a preprocessor keeps, but it may
            # silence a finding.
            tree.write("inc2/b.hpp", "#pragma once\nint b();  // NOLINT(misc-include-cleaner)\n")

        def new_include(tree):
            tree.write("inc2/b.hpp", '#pragma once\n#include "d.hpp"\nint b();\n')
            tree.write("inc2/d.hpp", "#pragma once\n")

        def drops_an_include(tree):
            tree.write("src/a.hpp", "#pragma once\nint b();\ninline int twice() { return 2 * b(); }\nint a();\n")

        def shadowing_header(tree):
            # Found first on the include path: the unit now reads another file.
            tree.write("inc1/b.hpp", "#pragma once\nint b();\n")

        def flag(tree):
            tree.flags["src/a.cpp"] = ["-DNDEBUG"]
            tree.write_database()

        def environment_path(tree):
            tree.env["CPLUS_INCLUDE_PATH"] = tree.path("inc1")

        def root_config(tree):
            tree.write(".clang-tidy", TREE[".clang-tidy"] + "CheckOptions:\n  misc-include-cleaner.IgnoreHeaders: 'c\\.hpp'\n")

        def new_config_in_a_folder(tree):
            tree.write("inc2/.clang-tidy", "InheritParentConfig: true\nChecks: '-misc-include-cleaner'\n")

        def tool_version(tree):
            tree.env["FAKE_TIDY_VERSION"] = "fake clang-tidy 1.1"

        cases = [
            ("a header two levels down", header, ["src/a.cpp"]),
            ("a NOLINT comment in a header", nolint, ["src/a.cpp"]),
            ("a header that includes one more", new_include, ["src/a.cpp"]),
            ("a header that stops including one", drops_an_include, ["src/a.cpp"]),
            ("a header found earlier on the path", shadowing_header, ["src/a.cpp"]),
            ("a flag of one unit", flag, ["src/a.cpp"]),
            ("an include path from the environment", environment_path, ["src/a.cpp", "src/c.cpp"]),
            ("the top .clang-tidy", root_config, ["src/a.cpp", "src/c.cpp"]),
            ("a new .clang-tidy beside an included header", new_config_in_a_folder, ["src/a.cpp"]),
            ("the clang-tidy version", tool_version, ["src/a.cpp", "src/c.cpp"]),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                tree = Tree(self)
                tree.run()
                change(tree)
                status, output, analysed = tree.run()
                self.assertEqual((status, analysed), (0, expected), output)
                # The new result is stored in turn.
                self.assertEqual(tree.run()[2], [])

    def test_a_copy_of_the_tree_elsewhere_shares_the_entries(self):
        tree = Tree(self)
        tree.run()
        moved = os.path.join(tree.top, "elsewhere")
        shutil.copytree(tree.root, moved, symlinks=True)
        tree.root = moved
        tree.write_database()
        status, output, analysed = tree.run()
        self.assertEqual((status, analysed), (0, []), output)

    def test_a_unit_with_a_finding_is_analysed_and_reported_every_time(self):
        tree = Tree(self)
        tree.write("src/c.cpp", '#include "c.hpp"\n// FINDING\nint c() { return 3; }\n')
        for _ in range(2):
            status, output, analysed = tree.run()
            self.assertEqual(status, 1, output)
            self.assertIn("src/c.cpp:1:1: error: a finding [misc-fake]", output)
            self.assertIn("src/c.cpp", analysed)
        self.assertEqual(len(tree.entries()), 1)  # a.cpp, which is clean

    def test_a_unit_the_scan_cannot_follow_is_analysed_every_time(self):
        tree = Tree(self)
        tree.write("src/c.hpp", '#pragma once\n#include "missing.hpp"\nint c();\n')
        for run in range(2):
            status, output, analysed = tree.run()
            self.assertEqual((status, analysed), (0, ["src/a.cpp", "src/c.cpp"] if run == 0 else ["src/c.cpp"]), output)

    def test_the_cache_can_be_turned_off(self):
        tree = Tree(self)
        tree.run()
        status, output, analysed = tree.run(TIDY_CACHE="0")
        self.assertEqual((status, analysed), (0, ["src/a.cpp", "src/c.cpp"]), output)
        self.assertNotIn("Cache:", output)

    def test_a_regular_expression_picks_the_units(self):
        tree = Tree(self)
        self.assertEqual(tree.run("/c\\.cpp$")[2], ["src/c.cpp"])
        self.assertEqual(tree.run()[2], ["src/a.cpp"])

    def test_old_entries_and_those_past_the_bound_are_dropped(self):
        tree = Tree(self)
        tree.run()

        def by_unit():
            found = {}
            for path in tree.entries():
                with open(path) as fh:
                    found.setdefault(json.load(fh)["unit"], []).append(path)
            return found

        def age(path, seconds):
            then = time.time() - seconds
            os.utime(path, (then, then))

        first = by_unit()
        self.assertEqual(sorted(first), ["<root>/src/a.cpp", "<root>/src/c.cpp"])
        age(first["<root>/src/a.cpp"][0], 30 * 86400)
        tree.run("/nothing-matches$")
        self.assertEqual(by_unit(), {"<root>/src/c.cpp": first["<root>/src/c.cpp"]})

        # Past the bound the entries used longest ago go, and a hit is a use.
        self.assertEqual(tree.run()[2], ["src/a.cpp"])
        for paths in by_unit().values():
            age(paths[0], 7200)
        tree.write("src/c.cpp", TREE["src/c.cpp"] + "// changed\n")
        self.assertEqual(tree.run(TIDY_CACHE_ENTRIES="2")[2], ["src/c.cpp"])
        left = by_unit()
        self.assertEqual(sorted(left), ["<root>/src/a.cpp", "<root>/src/c.cpp"])
        self.assertNotIn(first["<root>/src/c.cpp"][0], left["<root>/src/c.cpp"])


@unittest.skipIf(tools_missing(), tools_missing())
class RealClangTidy(unittest.TestCase):
    UNUSED = {
        **TREE,
        "src/c.cpp": '#include "c.hpp"\n#include "b.hpp"\nint c() { return 3; }\n',
    }

    def test_a_finding_is_reported_on_a_warm_cache_and_a_clean_unit_is_not_analysed_again(self):
        tree = Tree(self, files=self.UNUSED, real_tidy=True)
        for run in range(2):
            status, output, analysed = tree.run()
            self.assertEqual(status, 1, output)
            self.assertRegex(output, r"src/c\.cpp:2:1: error: included header b\.hpp is not used directly")
            self.assertEqual(analysed, ["src/a.cpp", "src/c.cpp"] if run == 0 else ["src/c.cpp"], output)
        # A NOLINT on the include is the fix: clean, stored, not analysed again.
        tree.write("src/c.cpp", '#include "c.hpp"\n#include "b.hpp"  // NOLINT(misc-include-cleaner)\nint c() { return 3; }\n')
        self.assertEqual(tree.run()[:1], (0,))
        status, output, analysed = tree.run()
        self.assertEqual((status, analysed), (0, []), output)

    def test_fix_applies_the_fixes_and_stores_nothing(self):
        tree = Tree(self, files=self.UNUSED, real_tidy=True)
        status, output, analysed = tree.run("--fix")
        self.assertEqual(analysed, ["src/a.cpp", "src/c.cpp"], output)
        with open(tree.path("src/c.cpp")) as fh:
            self.assertNotIn("b.hpp", fh.read())
        self.assertEqual(tree.entries(), [])
        status, output, analysed = tree.run()
        self.assertEqual((status, analysed), (0, ["src/a.cpp", "src/c.cpp"]), output)


class MakeRules(unittest.TestCase):
    def test_escapes_and_continuations(self):
        module = load_module()
        text = "a.o: /x/a\\ b.cpp \\\n  /x/c\\#d.h /x/e$$f.h\nb.o : /x/b.cpp\n"
        self.assertEqual(
            module.parse_make_rules(text),
            [("a.o", ["/x/a b.cpp", "/x/c#d.h", "/x/e$f.h"]), ("b.o", ["/x/b.cpp"])],
        )


if __name__ == "__main__":
    unittest.main()
