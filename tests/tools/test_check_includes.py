#!/usr/bin/env python3
"""Runs scripts/check-includes.py on small trees built in a temporary folder."""

import atexit
import os
import subprocess
import shutil
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes.py")

# A tree that keeps every rule: each folder includes its own files and lower rows.
CLEAN = {
    "base/log.hpp": "#pragma once\n#include <string>\n",
    "base/log.cpp": '#include "base/log.hpp"\n',
    "json/reader.hpp": '#pragma once\n#include "base/log.hpp"\n#include <nlohmann/json.hpp>\n',
    "db/pool.hpp": '#pragma once\n#include "base/log.hpp"\n',
    "http/router.hpp": '#pragma once\n#include "json/reader.hpp"\n#include "db/pool.hpp"\n',
    "runtime/app_state.hpp": '#pragma once\n#include "db/pool.hpp"\n#include "http/router.hpp"\n',
    "access/handler_kit.hpp": '#pragma once\n#include "runtime/app_state.hpp"\n',
    "time/business_time.hpp": '#pragma once\n#include "runtime/app_state.hpp"\n',
    "areas/common/shapes.hpp": '#pragma once\n#include "json/reader.hpp"\n',
    "areas/roles/service.hpp": '#pragma once\n#include "areas/roles/records.hpp"\n#include "areas/common/shapes.hpp"\n',
    "areas/roles/records.hpp": "#pragma once\n",
    "areas/roles/store.hpp": "#pragma once\n",
    "areas/staff/service.hpp": '#pragma once\n#include "areas/roles/service.hpp"\n',
    # Another area's records are the shapes its service speaks in.
    "areas/staff/view.cpp": '#include "areas/roles/records.hpp"\n',
    # Quoted includes resolve beside the including file first.
    "areas/staff/routes.cpp": '#include "service.hpp"\n#include "access/handler_kit.hpp"\n#include "time/business_time.hpp"\n',
    "sync/pull.cpp": '#include "areas/staff/service.hpp"\n',
    "app/bind_routes.cpp": '#include "areas/staff/service.hpp"\n#include "areas/roles/service.hpp"\n#include "sync/pull.hpp"\n',
    "sync/pull.hpp": "#pragma once\n",
    "pch.hpp": "#pragma once\n#include <vector>\n#include <boost/asio.hpp>\n",
}


def build(tree):
    root = tempfile.mkdtemp(prefix="check-includes-")
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    for rel, text in tree.items():
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(text)
    return root


def run(tree):
    root = build(tree)
    proc = subprocess.run([sys.executable, SCRIPT, os.path.join(root, "src")], capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def with_files(**extra):
    tree = dict(CLEAN)
    for key, text in extra.items():
        tree[key.replace("__", "/").replace("_DOT_", ".")] = text
    return tree


class CheckIncludesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("every include points down", out)

    def test_refused_includes(self):
        # (file added to the clean tree, its text, what the report must name)
        cases = [
            ("base/text.cpp", '#include <string>\n#include "http/router.hpp"\n',
             ['src/base/text.cpp:2: #include "http/router.hpp"', "base (row 1) may not include http (row 3"]),
            ("access/rules.cpp", '#include "time/business_time.hpp"\n',
             ['src/access/rules.cpp:1:', "the same row"]),
            # The allowed same-row pair holds in one direction only.
            ("device/guard.cpp", '#include "access/handler_kit.hpp"\n',
             ['src/device/guard.cpp:1:', "device (row 5) may not include access (row 6, a higher row)"]),
            ("runtime/kv.cpp", '#include "areas/staff/service.hpp"\n',
             ["src/runtime/kv.cpp:1:", "runtime (row 4) may not include areas (row 7"]),
            ("areas/staff/store.cpp", '#include "areas/roles/store.hpp"\n',
             ["src/areas/staff/store.cpp:1:", "another area's service.hpp"]),
            ("areas/staff/records.hpp", '#pragma once\n#include "areas/roles/store.hpp"\n',
             ["src/areas/staff/records.hpp:2:", "areas/staff may include only"]),
            ("areas/staff/routes2.cpp", '#include "../roles/store.hpp"\n',
             ['src/areas/staff/routes2.cpp:1: #include "../roles/store.hpp"']),
            # A folder without a row is named once, and so is each include of it.
            ("server/app_state.hpp", "#pragma once\n",
             ["src/server/app_state.hpp: folder server/ has no row",
              'src/http/y.cpp:1: #include "server/app_state.hpp": folder server/ has no row']),
            ("logging.hpp", "#pragma once\n", []),
            ("pch2.hpp", '#pragma once\n#include "http/router.hpp"\n',
             ["src/pch2.hpp:2:", "root of src/ may include only base/"]),
            # The driver layer sits beside http/ and knows no area.
            ("drivers/transport.cpp", '#include "areas/roles/service.hpp"\n',
             ["src/drivers/transport.cpp:1:", "drivers (row 3) may not include areas (row 7"]),
            ("drivers/escpos.cpp", '#include "http/router.hpp"\n',
             ["src/drivers/escpos.cpp:1:", "drivers (row 3) may not include http (row 3, the same row)"]),
            # An include that only a system path finds is still a file of src/ when it is one.
            ("db/x.cpp", "#include <http/router.hpp>\n", ["src/db/x.cpp:1:", "db (row 2) may not include http"]),
        ]
        for rel, text, expected in cases:
            tree = dict(CLEAN)
            tree[rel] = text
            if rel == "server/app_state.hpp":
                tree["http/y.cpp"] = '#include "server/app_state.hpp"\n'
            if rel == "logging.hpp":
                tree["http/z.cpp"] = '#  include "logging.hpp"\n'
                expected = ["src/logging.hpp: a source file at the root of src/ belongs to no layer",
                            'src/http/z.cpp:1: #include "logging.hpp": logging.hpp lies at the root of src/']
            with self.subTest(file=rel):
                code, out = run(tree)
                self.assertEqual(code, 1, out)
                for text_part in expected:
                    self.assertIn(text_part, out)

    def test_allowed_shapes(self):
        cases = {
            "same folder, nested": {"http/detail/beast.hpp": '#pragma once\n#include "http/router.hpp"\n',
                                    "http/server.cpp": '#include "http/detail/beast.hpp"\n'},
            "common header in every area": {"areas/staff/store.hpp": '#pragma once\n#include "areas/common/shapes.hpp"\n'},
            "third-party name that is no folder of src": {"base/x.cpp": "#include <json/json.h>\n#include <app.h>\n"},
            "generated file outside src": {"db/migrations.cpp": '#include "generated/db/embedded.hpp"\n'},
            # What no file of src/ answers to is a system, third-party or generated header.
            "include of no file of src": {"http/server.cpp": '#include "server/app_state.hpp"\n'},
            "root file on the lowest row": {"pch.hpp": '#pragma once\n#include "base/log.hpp"\n'},
            "lower-row includes": {"device/state.hpp": "#pragma once\n",
                                                 "access/guards.cpp": '#include "device/state.hpp"\n',
                                                 "audit/audit.hpp": "#pragma once\n",
                                                 "time/clock_guard.cpp": '#include "audit/audit.hpp"\n'},
            "drivers below the areas": {"drivers/transport.hpp": '#pragma once\n#include "base/log.hpp"\n',
                                        "areas/roles/printing.cpp": '#include "drivers/transport.hpp"\n'},
            # A route maps a service's error to a reply; the service's sources may use what they need.
            "http in routes and service sources": {"areas/roles/routes.cpp": '#include "http/router.hpp"\n',
                                                   "areas/roles/service.cpp": '#include "http/router.hpp"\n'},
            # A lower layer a service header takes (the verified caller, say) is not walked.
            "lower layer in a service header": {
                "areas/roles/service.hpp": '#pragma once\n#include "access/handler_kit.hpp"\n'},
            "service error on a lower row": {"areas/common/error.hpp": '#pragma once\n#include "db/pool.hpp"\n'},
        }
        for name, extra in cases.items():
            tree = dict(CLEAN)
            tree.update(extra)
            with self.subTest(name):
                code, out = run(tree)
                self.assertEqual(code, 0, out)

    def test_cycle_between_areas_through_service_headers(self):
        # Each include alone is allowed (another area's service.hpp); together they are a cycle.
        tree = dict(CLEAN)
        tree["areas/roles/service.cpp"] = '#include "areas/staff/service.hpp"\n'
        code, out = run(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("cycle between folders: areas/roles -> areas/staff -> areas/roles", out)
        self.assertIn('src/areas/roles/service.cpp:1: #include "areas/staff/service.hpp" (areas/roles -> areas/staff)', out)
        self.assertIn('src/areas/staff/service.hpp:2: #include "areas/roles/service.hpp" (areas/staff -> areas/roles)', out)
        self.assertNotIn("may include only", out)

    def test_cycle_between_same_row_folders_is_named(self):
        tree = dict(CLEAN)
        tree["access/claims.cpp"] = '#include "time/business_time.hpp"\n'
        tree["time/clock_guard.cpp"] = '#include "access/handler_kit.hpp"\n'
        code, out = run(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("cycle between folders: access -> time -> access", out)
        self.assertIn("src/access/claims.cpp:1:", out)
        self.assertIn("src/time/clock_guard.cpp:1:", out)

    def test_long_cycle_reports_each_folder(self):
        tree = dict(CLEAN)
        # base -> json is upward already; the cycle base -> app -> ... -> base closes through the tree.
        tree["base/hook.cpp"] = '#include "app/bind_routes.hpp"\n'
        tree["app/bind_routes.hpp"] = '#pragma once\n#include "http/router.hpp"\n'
        code, out = run(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("cycle between folders:", out)
        for folder in ("app", "base", "http", "json"):
            self.assertIn(folder, out.split("cycle between folders:")[1])

    def test_service_headers_speak_no_http(self):
        # (files added to the clean tree, the line the report must hold)
        refused = {
            "service header including http": (
                {"areas/roles/service.hpp": '#pragma once\n#include "areas/roles/records.hpp"\n#include "http/router.hpp"\n'},
                'src/areas/roles/service.hpp:3: #include "http/router.hpp": areas/roles/service.hpp speaks HTTP'),
            "through its own store header": (
                {"areas/roles/service.hpp": '#pragma once\n#include "areas/roles/store.hpp"\n',
                 "areas/roles/store.hpp": '#pragma once\n#include "http/router.hpp"\n'},
                "areas/roles/service.hpp speaks HTTP (through areas/roles/store.hpp)"),
            "through another area's service header": (
                {"areas/roles/service.hpp": '#pragma once\n#include "http/router.hpp"\n'},
                "areas/staff/service.hpp speaks HTTP (through areas/roles/service.hpp)"),
            "through a common header": (
                {"areas/common/shapes.hpp": '#pragma once\n#include "http/router.hpp"\n'},
                "areas/roles/service.hpp speaks HTTP (through areas/common/shapes.hpp)"),
            "the error through a lower layer": (
                {"areas/common/error.hpp": '#pragma once\n#include "access/handler_kit.hpp"\n'},
                "areas/common/error.hpp speaks HTTP (through access/handler_kit.hpp -> runtime/app_state.hpp)"),
        }
        for name, (extra, expected) in refused.items():
            tree = dict(CLEAN)
            tree.update(extra)
            with self.subTest(name):
                code, out = run(tree)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_missing_folder_is_an_error(self):
        proc = subprocess.run([sys.executable, SCRIPT, "/nonexistent/src"], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 2)


if __name__ == "__main__":
    unittest.main()
