#!/usr/bin/env python3
"""Table-owner check for src/.

Every table of migrations/ has one owner, written in README.md's Layout
section as a table with the columns "table" and "owner":

  | table | owner |
  |---|---|
  | `bills`, `bill_payments` | `areas/bills/` |
  | `audit_log` | `audit/` |

A statement that writes a table (INSERT, INSERT OR ..., REPLACE, UPDATE,
DELETE, or one made from a described record, `newer_upsert<R>({.table =
"t"...`) may stand only in its owner: in areas/<area>/store.cpp for an area,
in any file of the folder for a lower layer (audit/, outbox/, runtime/ ...).
Every other area asks the owner's service. The check also fails on a table
of migrations/ that the map leaves out, and on a map row naming a table that
no migration creates.

A statement that reads a table (FROM or JOIN) may stand in any file of its
owner's folder. A read anywhere else fails unless READS_ALLOWED lets that
reader read that owner's tables: the shared state of the lower layers (the
key-value stores of runtime/, the outbox, the audit log) is read through its
owner's accessors, so that its keys and their meaning live in one place.

Usage: check-owners.py [ROOT]   (default: the repository this script lies in)
Prints every offending statement as file:line and exits 1 when there is one.
"""

from __future__ import annotations

import fnmatch
import os
import re
import sys
from dataclasses import dataclass

# Writes that stay where they are, with the reason. Keep it short.
PERMANENT: dict[str, str] = {
    # The rebuild copies every row of a damaged database into a new one.
    "src/db/startup.cpp": "the database rebuild",
    # The business wipe before a switch and the demo seeding empty every
    # business table in one go and seed a demo business.
    "src/areas/business_data/store.cpp": "the business wipe and the demo seeding",
}

# Reads of another owner's tables that stay where they are: (reader, owner,
# reason). The reader is a path under src/ (fnmatch, "*" crosses folders),
# the owner a folder of the map (fnmatch). Keep it short.
READS_ALLOWED: list[tuple[str, str, str]] = [
    ("areas/*", "areas/*",
     "an area's queries join the rows of other areas (a bill with its orders, a report over bills, a receipt "
     "with its outlet); only the writes stay with the owner"),
    ("sync/*", "areas/*",
     "the push sends each synced entity's whole row; the pull, the bill pull and the resend read the rows they "
     "merge or send again"),
    ("sync/*", "outbox/",
     "the push selects and orders the queue it drains, and the stock snapshot checks what is still queued"),
    ("areas/*/store.cpp", "outbox/",
     "the sync status and export screens list the queue and its dead letters; a sign-in's clean-up and a switch "
     "look at what is still queued"),
    ("time/*", "areas/outlets/",
     "business time reads an outlet's zone and day start below the areas"),
    ("time/*", "areas/bills/",
     "the clock guard compares the device's date with the last bill's"),
    ("time/*", "audit/",
     "the clock guard and the clock skew record each warning once a day and look for the day's row"),
    ("areas/cash_shifts/store.cpp", "audit/",
     "a shift rolled over shows who dismissed the warning, which only the audit row holds"),
    ("access/*", "areas/*",
     "a caller's rights (member, role) and outlet are checked below the areas"),
    ("device/*", "areas/*",
     "pairing reads the organisation's slug, and the device's business falls back to the selected outlet's"),
    ("device/*", "outbox/",
     "a change of business may go ahead unrecorded only while nothing is queued"),
    ("commands/*", "areas/*",
     "the desktop commands list a business's outlets, roles and staff and count its owners for the start-up "
     "screens, which read no more than a row's columns"),
    ("commands/*", "outbox/",
     "the app-mode and start-up screens show how much is still queued"),
]

AREAS = "areas"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".inl")
# The keyword of a write and the table it names.
WRITE_RE = re.compile(
    r"\b(INSERT(?:\s+OR\s+[A-Z]+)?\s+INTO|REPLACE\s+INTO|UPDATE|DELETE\s+FROM)\s+([A-Za-z_][A-Za-z_0-9]*)")
CREATE_RE = re.compile(r"\bCREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([A-Za-z_][A-Za-z_0-9]*)", re.IGNORECASE)
RENAME_RE = re.compile(r"\bALTER\s+TABLE\s+([A-Za-z_][A-Za-z_0-9]*)\s+RENAME\s+TO\s+([A-Za-z_][A-Za-z_0-9]*)",
                       re.IGNORECASE)
DROP_RE = re.compile(r"\bDROP\s+TABLE\s+(?:IF\s+EXISTS\s+)?([A-Za-z_][A-Za-z_0-9]*)", re.IGNORECASE)
# A read: FROM or JOIN and the table it names. A DELETE FROM is a write.
# A write whose statement is made from a described record
# (areas/common/cloud_statement.hpp): the table is named in its options.
GENERATED_WRITE_RE = re.compile(
    r"\b(?:newer|replace)_(?:upsert|insert|update)\s*<[^>]*>\s*\(\s*\{\s*\.table\s*=\s*\"([A-Za-z_][A-Za-z_0-9]*)\"")
READ_RE = re.compile(r"(\bDELETE\s+)?\b(?:FROM|JOIN)\s+([A-Za-z_][A-Za-z_0-9]*)")
MAP_ROW_RE = re.compile(r"^\|\s*(`[^|]+`)\s*\|\s*`([^`|]+)`\s*\|")


@dataclass(frozen=True)
class Statement:
    file: str  # relative to the root
    line: int
    table: str


def migration_tables(migrations: str) -> set[str]:
    """The tables the migrations leave, in file order (renames and drops applied)."""
    tables: set[str] = set()
    for fn in sorted(os.listdir(migrations)):
        if not fn.endswith(".sql"):
            continue
        with open(os.path.join(migrations, fn), encoding="utf-8", errors="replace") as fh:
            text = strip_sql_comments(fh.read())
        events = [(m.start(), "create", m.group(1).lower(), "") for m in CREATE_RE.finditer(text)]
        events += [(m.start(), "rename", m.group(1).lower(), m.group(2).lower()) for m in RENAME_RE.finditer(text)]
        events += [(m.start(), "drop", m.group(1).lower(), "") for m in DROP_RE.finditer(text)]
        for _, kind, name, new in sorted(events):
            if kind == "create":
                tables.add(name)
            elif kind == "drop":
                tables.discard(name)
            else:
                tables.discard(name)
                tables.add(new)
    return tables


def strip_sql_comments(text: str) -> str:
    return re.sub(r"--[^\n]*", "", text)


def read_owner_map(readme: str) -> tuple[dict[str, str], list[str]]:
    """table -> owner folder (relative to src/, ending in '/'), and the problems found."""
    owners: dict[str, str] = {}
    problems: list[str] = []
    with open(readme, encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    in_layout = False
    in_map = False
    for n, line in enumerate(lines, 1):
        if line.startswith("## "):
            in_layout = line.strip() == "## Layout"
            in_map = False
            continue
        if not in_layout:
            continue
        if re.match(r"^\|\s*table\s*\|\s*owner\s*\|", line):
            in_map = True
            continue
        if in_map and not line.startswith("|"):
            in_map = False
        if not in_map:
            continue
        m = MAP_ROW_RE.match(line)
        if not m:
            continue
        owner = m.group(2).strip()
        if not owner.endswith("/"):
            owner += "/"
        for name in re.findall(r"`([^`]+)`", m.group(1)):
            if name in owners:
                problems.append(f"README.md:{n}: table {name} has two owners ({owners[name]} and {owner})")
            owners[name] = owner
    if not owners:
        problems.append("README.md: no table-to-owner map (| table | owner |) in the Layout section")
    return owners, problems


def strip_cpp_comments(text: str) -> str:
    """The text with // and /* */ comments blanked (line breaks kept), string literals left alone."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statements_in(path: str, shown: str, tables: set[str]) -> tuple[list[Statement], list[Statement]]:
    """(writes, reads) of the file's tables."""
    with open(path, encoding="utf-8", errors="replace") as fh:
        text = strip_cpp_comments(fh.read())
    writes = []
    for m in WRITE_RE.finditer(text):
        table = m.group(2).lower()
        if table not in tables:
            continue  # a word after UPDATE in prose, or a table of no migration
        writes.append(Statement(shown, text.count("\n", 0, m.start()) + 1, table))
    for m in GENERATED_WRITE_RE.finditer(text):
        table = m.group(1).lower()
        if table in tables:
            writes.append(Statement(shown, text.count("\n", 0, m.start()) + 1, table))
    reads = []
    for m in READ_RE.finditer(text):
        table = m.group(2).lower()
        if m.group(1) or table not in tables:
            continue
        reads.append(Statement(shown, text.count("\n", 0, m.start()) + 1, table))
    return writes, reads


def may_write(rel_src: str, owner: str) -> bool:
    """Whether the file (relative to src/) may write a table of this owner."""
    if owner.startswith(AREAS + "/"):
        return rel_src == owner + "store.cpp"
    return rel_src.startswith(owner)


def may_read(rel_src: str, owner: str) -> bool:
    """Whether the file (relative to src/) may read a table of this owner."""
    if rel_src.startswith(owner):
        return True
    return any(fnmatch.fnmatchcase(rel_src, reader) and fnmatch.fnmatchcase(owner, owners)
               for reader, owners, _ in READS_ALLOWED)


def check(root: str) -> tuple[list[str], int, int]:
    """(problems, writes seen, reads of another owner's table seen)."""
    src = os.path.join(root, "src")
    tables = migration_tables(os.path.join(root, "migrations"))
    owners, problems = read_owner_map(os.path.join(root, "README.md"))
    for t in sorted(tables - owners.keys()):
        problems.append(f"README.md: table {t} has no owner in the Layout section's map")
    for t in sorted(owners.keys() - tables):
        problems.append(f"README.md: the owner map names {t}, which no migration creates")
    seen = 0
    foreign_reads = 0
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel_src = os.path.relpath(path, src).replace(os.sep, "/")
            shown = "src/" + rel_src
            writes, reads = statements_in(path, shown, tables)
            for r in reads:
                owner = owners.get(r.table)
                if owner is None or rel_src.startswith(owner):
                    continue
                foreign_reads += 1
                if may_read(rel_src, owner):
                    continue
                problems.append(f"{r.file}:{r.line}: reads {r.table}, which belongs to src/{owner} "
                                f"(use its accessor, or allow the read in READS_ALLOWED with a reason)")
            for w in writes:
                seen += 1
                owner = owners.get(w.table)
                if owner is None or may_write(rel_src, owner):
                    continue
                if shown in PERMANENT:
                    continue
                where = f"src/{owner}store.cpp" if owner.startswith(AREAS + "/") else f"src/{owner}"
                problems.append(f"{w.file}:{w.line}: writes {w.table}, which only {where} may write "
                                f"(ask its owner's service)")
    return problems, seen, foreign_reads


def main(argv: list[str]) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(argv[1] if len(argv) > 1 else os.path.join(here, ".."))
    if not os.path.isdir(os.path.join(root, "src")) or not os.path.isdir(os.path.join(root, "migrations")):
        print(f"check-owners: {root} has no src/ and migrations/", file=sys.stderr)
        return 2
    problems, seen, foreign_reads = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check-owners: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-owners: {seen} writes, each in its table's owner; "
          f"{foreign_reads} reads of another owner's table, each allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
