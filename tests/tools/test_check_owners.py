#!/usr/bin/env python3
"""Runs scripts/check-owners.py on small repositories built in a temporary folder."""

import atexit
import os
import subprocess
import shutil
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-owners.py")

MIGRATIONS = {
    "001_base.sql": (
        "CREATE TABLE bills (id TEXT PRIMARY KEY);\r\n"
        "CREATE TABLE orders (id TEXT PRIMARY KEY);\r\n"
        "-- CREATE TABLE commented_out (id TEXT);\r\n"
        "CREATE TABLE audit_log (id TEXT PRIMARY KEY);\r\n"
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\r\n"
        "CREATE TABLE pending_sync (id TEXT PRIMARY KEY);\r\n"
        "CREATE TABLE old_stock (id TEXT);\r\n"),
    "002_stock.sql": (
        "CREATE TABLE IF NOT EXISTS stock_new (id TEXT);\r\n"
        "DROP TABLE old_stock;\r\n"
        "ALTER TABLE stock_new RENAME TO stock;\r\n"),
}

README = """# Project

## Running

| table | owner |
|---|---|
| `not_in_layout` | `areas/bills/` |

## Layout

Some text.

| table | owner |
|---|---|
| `bills` | `areas/bills/` |
| `orders`, `stock` | `areas/orders` |
| `audit_log` | `audit/` |
| `app_settings` | `runtime/` |
| `pending_sync` | `outbox/` |

## Dependencies
"""

# A tree that keeps every rule.
CLEAN = {
    "areas/bills/store.cpp": 'auto r = conn.execute("UPDATE bills SET status = ? WHERE id = ?");\n'
                             '// A comment may say INSERT INTO orders without writing it.\n'
                             '/* nor DELETE FROM orders\n   here */\n',
    "areas/bills/service.cpp": 'auto r = conn.query_one("SELECT id FROM orders WHERE bill_id = ?");\n'
                               '// The UPDATE of a bill goes through the store.\n',
    "areas/orders/store.cpp": 'conn.execute("INSERT OR REPLACE INTO stock (id) VALUES (?)");\n'
                              'conn.execute("DELETE FROM orders WHERE id = ?");\n',
    "audit/audit.cpp": 'conn.execute("INSERT INTO audit_log (\\n" "id) VALUES (?)");\n',
    "audit/detail/more.cpp": 'conn.execute("DELETE FROM audit_log WHERE id = ?");\n',
    "runtime/kv.cpp": 'conn.query_one("SELECT value FROM app_settings WHERE key = ?");\n',
    "sync/push.cpp": 'x("SELECT id FROM pending_sync ps JOIN orders o ON o.id = ps.id");\n',
}


def build(tree, readme=README, migrations=None):
    root = tempfile.mkdtemp(prefix="check-owners-")
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    for rel, text in tree.items():
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(text)
    os.makedirs(os.path.join(root, "migrations"))
    for name, text in (MIGRATIONS if migrations is None else migrations).items():
        with open(os.path.join(root, "migrations", name), "w", newline="") as fh:
            fh.write(text)
    with open(os.path.join(root, "README.md"), "w") as fh:
        fh.write(readme)
    return root


def run(tree, **kw):
    root = build(tree, **kw)
    proc = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


class CheckOwners(unittest.TestCase):
    def test_writes_in_their_owner_pass(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("5 writes", out)

    def test_a_write_outside_the_owner_is_refused(self):
        cases = [
            # (file, text, table)
            ("areas/bills/settle.cpp", 'x("UPDATE orders SET status = ?")', "orders"),
            ("areas/bills/settle.cpp", 'x("UPDATE bills SET paid = 1")', "bills"),  # a verb file of the owner
            ("areas/tills/store.cpp", 'x("INSERT INTO bills (id) VALUES (?)")', "bills"),
            ("areas/orders/service.cpp", 'x("REPLACE INTO stock (id) VALUES (?)")', "stock"),
            ("areas/orders/service.cpp", 'x("INSERT OR IGNORE INTO orders (id) VALUES (?)")', "orders"),
            ("areas/orders/service.cpp", 'x("DELETE  FROM   orders")', "orders"),
            ("app/startup.cpp", 'x("UPDATE audit_log SET id = ?")', "audit_log"),
            ("areas/audit_log/store.cpp", 'x("DELETE FROM audit_log")', "audit_log"),
            # Statements made from a described record name their table.
            ("areas/tills/store.cpp", 'auto s = common::newer_upsert<CloudBill>(\n    {.table = "bills"});', "bills"),
            ("sync/pull.cpp", 'auto s = common::replace_insert<CloudOrder>({.table = "orders"});', "orders"),
        ]
        for rel, text, table in cases:
            with self.subTest(rel=rel, text=text):
                tree = dict(CLEAN)
                tree[rel] = tree.get(rel, "") + text + "\n"
                code, out = run(tree)
                self.assertEqual(code, 1, out)
                self.assertIn(f"src/{rel}:", out)
                self.assertIn(f"writes {table}, which only", out)

    def test_a_read_of_another_owners_table_needs_an_allowed_reader(self):
        cases = [
            # (file, text, refused table or None when the read is allowed)
            ("app/startup.cpp", 'x("SELECT value FROM app_settings WHERE key = ?")', "app_settings"),
            ("areas/bills/store.cpp", 'x("SELECT value FROM app_settings WHERE key = ?")', "app_settings"),
            ("sync/sync_log.cpp", 'x("SELECT COUNT(*) FROM bills b JOIN app_settings s ON 1")', "app_settings"),
            ("areas/bills/store.cpp", 'x("SELECT id FROM audit_log")', "audit_log"),
            ("areas/bills/service.cpp", 'x("SELECT 1 FROM pending_sync")', "pending_sync"),  # a store only
            ("areas/bills/store.cpp", 'x("SELECT 1 FROM pending_sync")', None),
            ("areas/bills/report.cpp", 'x("SELECT id FROM orders JOIN bills ON 1")', None),
            ("sync/pull/merge.cpp", 'x("SELECT id FROM bills")', None),
            ("runtime/detail/flags.cpp", 'x("SELECT value FROM app_settings")', None),  # the owner's own folder
            ("app/startup.cpp", 'x("DELETE FROM bills")', None),  # a write, not a read: the write rule below
        ]
        for rel, text, table in cases:
            with self.subTest(rel=rel, text=text):
                tree = dict(CLEAN)
                tree[rel] = tree.get(rel, "") + text + "\n"
                code, out = run(tree)
                if table is None:
                    self.assertNotIn(", which belongs to src/", out)
                    if "DELETE" in text:
                        self.assertIn("src/app/startup.cpp:1: writes bills", out)
                    else:
                        self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"src/{rel}:", out)
                    self.assertIn(f"reads {table}, which belongs to src/", out)

    def test_the_read_message_names_the_line_and_the_owner(self):
        tree = dict(CLEAN)
        tree["time/clock.cpp"] = "\n// SELECT value FROM app_settings in a comment is no read\nx(\"SELECT value \"\n" \
                                 "  \"FROM app_settings WHERE key = ?\");\n"
        code, out = run(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("src/time/clock.cpp:4: reads app_settings, which belongs to src/runtime/", out)
        self.assertEqual(out.count("src/time/clock.cpp:"), 1, out)

    def test_the_summary_counts_the_allowed_reads(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        # areas/bills/service.cpp reads orders; sync/push.cpp reads pending_sync and orders.
        self.assertIn("3 reads of another owner's table, each allowed", out)

    def test_the_message_names_the_line_and_the_owner(self):
        tree = dict(CLEAN)
        tree["areas/bills/split.cpp"] = "\n\nx(\"UPDATE orders SET bill_id = ?\");\n"
        code, out = run(tree)
        self.assertEqual(code, 1, out)
        self.assertIn("src/areas/bills/split.cpp:3: writes orders, which only src/areas/orders/store.cpp may write",
                      out)

    def test_every_table_needs_one_owner(self):
        readme = README.replace("| `orders`, `stock` | `areas/orders` |\n", "| `orders` | `areas/orders` |\n")
        code, out = run(CLEAN, readme=readme)
        self.assertEqual(code, 1, out)
        self.assertIn("table stock has no owner", out)
        # The row outside the Layout section counts for nothing.
        self.assertNotIn("not_in_layout", out)

        readme = README.replace("| `audit_log` | `audit/` |\n", "| `audit_log` | `audit/` |\n| `gone` | `db/` |\n")
        code, out = run(CLEAN, readme=readme)
        self.assertEqual(code, 1, out)
        self.assertIn("names gone, which no migration creates", out)

        readme = README.replace("| `audit_log` | `audit/` |\n",
                                "| `audit_log` | `audit/` |\n| `bills` | `areas/orders/` |\n")
        code, out = run(CLEAN, readme=readme)
        self.assertEqual(code, 1, out)
        self.assertIn("table bills has two owners", out)

    def test_renamed_and_dropped_tables_follow_the_migrations(self):
        # stock_new became stock and old_stock was dropped: neither needs an owner.
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertNotIn("stock_new", out)
        self.assertNotIn("old_stock", out)

    def test_a_readme_without_the_map_fails(self):
        code, out = run(CLEAN, readme="# Project\n\n## Layout\n\nNothing here.\n")
        self.assertEqual(code, 1, out)
        self.assertIn("no table-to-owner map", out)


if __name__ == "__main__":
    unittest.main()
