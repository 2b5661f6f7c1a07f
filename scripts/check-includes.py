#!/usr/bin/env python3
"""Include-direction check for src/.

Every folder under src/ is a layer with a row number; a file may include
headers of its own folder or of folders on a lower row, never of the same row
(other than its own folder) or a higher one:

  row 1  base
  row 2  json, db, platform
  row 3  http, cloud, telemetry, drivers
  row 4  runtime
  row 5  audit, outbox, device
  row 6  access, time
  row 7  areas
  row 8  sync
  row 9  commands
  row 10 app

Inside areas/, a file of areas/A may include areas/A/* and, of another area
B, only areas/B/service.hpp and areas/B/records.hpp (the shapes its service
speaks in); areas/common/*.hpp (the shapes several areas
share) may be included by every area.

A service speaks no HTTP: areas/A/service.hpp, and every header of areas/
it includes (its store.hpp and records.hpp, another area's service.hpp,
areas/common/*.hpp), includes no http/ header; areas/common/error.hpp, the
error every service returns, includes none even through a lower layer.
Routes map that error to a reply (areas/common/reply.hpp).

The check also fails on a cycle between folders (each areas/A counts as a
folder of its own), whatever the rows say.

Usage: check-includes.py [SRC_DIR]   (default: src/ beside this script's folder)
Prints every offending include as file:line and exits 1 when there is one.
"""

from __future__ import annotations

import os
import re
import sys
from collections import defaultdict
from dataclasses import dataclass

RANKS: dict[str, int] = {
    "base": 1,
    "json": 2, "db": 2, "platform": 2,
    "http": 3, "cloud": 3, "telemetry": 3, "drivers": 3,
    "runtime": 4,
    "audit": 5, "outbox": 5, "device": 5,
    "access": 6, "time": 6,
    "areas": 7,
    "sync": 8,
    "commands": 9,
    "app": 10,
}
# (including folder, included folder) pairs of the same row that may include.
SAME_ROW_ALLOWED: set[tuple[str, str]] = set()
AREAS = "areas"
AREA_COMMON = "common"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".inl")
# The only files allowed directly in src/ (the precompiled header every
# library sees); they may include the lowest row only.
ROOT_FILES = {"pch.hpp"}
ROOT_FILES_MAX_RANK = 1

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


HTTP = "http"
# Headers that must not reach http/: a pattern of paths relative to src/, and
# whether the walk follows includes into the lower layers too (else only
# through headers of areas/: a service header may still take the verified
# caller of access/claims.hpp, whose record lives in http/caller.hpp).
HTTP_FREE_HEADERS: list[tuple[re.Pattern[str], bool]] = [
    (re.compile(r"areas/[^/]+/service\.hpp"), False),
    (re.compile(r"areas/common/error\.hpp"), True),
]


@dataclass(frozen=True)
class Include:
    file: str  # path relative to the repository (or to SRC_DIR's parent)
    line: int
    text: str  # what the directive names


def node_of(rel: str) -> str | None:
    """The folder a path (relative to src/) belongs to: 'http', 'areas/staff', or None at the root."""
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == AREAS:
        return f"{AREAS}/{parts[1]}" if len(parts) >= 3 else AREAS
    return parts[0]


def top_of(node: str) -> str:
    return node.split("/", 1)[0]


def resolve(src: str, including_rel: str, name: str, quoted: bool) -> str | None:
    """The path (relative to src/) that an include names, when it is a file of src/."""
    candidates = []
    if quoted:
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(including_rel), name)))
    candidates.append(os.path.normpath(name))
    for c in candidates:
        if c.startswith(".."):
            continue
        if os.path.isfile(os.path.join(src, c)):
            return c.replace(os.sep, "/")
    return None


def allowed(from_rel: str, to_rel: str) -> str | None:
    """None when from_rel may include to_rel, else the reason it may not."""
    f_node, t_node = node_of(from_rel), node_of(to_rel)
    if f_node is None:
        if t_node is not None and RANKS.get(top_of(t_node), 99) <= ROOT_FILES_MAX_RANK:
            return None
        return f"a file at the root of src/ may include only {', '.join(k for k, v in RANKS.items() if v <= ROOT_FILES_MAX_RANK)}/"
    if t_node is None:
        return f"{to_rel} lies at the root of src/, outside every layer"
    f_top, t_top = top_of(f_node), top_of(t_node)
    for top in (f_top, t_top):
        if top not in RANKS:
            return f"folder {top}/ has no row in the layer table"
    if f_top == AREAS and t_top == AREAS:
        if f_node == t_node:
            return None
        to_parts = to_rel.split("/")
        other = to_parts[1] if len(to_parts) >= 3 else None
        if other == AREA_COMMON and len(to_parts) == 3 and to_rel.endswith((".hpp", ".h")):
            return None
        if other is not None and len(to_parts) == 3 and to_parts[2] in ("service.hpp", "records.hpp"):
            return None
        return f"{f_node} may include only its own files, another area's service.hpp or records.hpp and {AREAS}/{AREA_COMMON}/*.hpp"
    if f_top == t_top:
        return None
    fr, tr = RANKS[f_top], RANKS[t_top]
    if tr < fr or (f_top, t_top) in SAME_ROW_ALLOWED:
        return None
    relation = "the same row" if tr == fr else "a higher row"
    return f"{f_top} (row {fr}) may not include {t_top} (row {tr}, {relation})"


def scan(src: str) -> tuple[list[tuple[Include, str]], dict[tuple[str, str], Include], int, int]:
    """Returns (violations, first include per folder edge, files seen, project includes seen)."""
    violations: list[tuple[Include, str]] = []
    edges: dict[tuple[str, str], Include] = {}
    files = includes = 0
    unranked: set[str] = set()
    display_root = os.path.dirname(os.path.abspath(src))
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            if not fn.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            shown = os.path.relpath(path, display_root).replace(os.sep, "/")
            files += 1
            node = node_of(rel)
            if node is None and rel not in ROOT_FILES:
                violations.append((Include(shown, 1, ""), "a source file at the root of src/ belongs to no layer"))
            elif node is not None and top_of(node) not in RANKS and top_of(node) not in unranked:
                unranked.add(top_of(node))
                violations.append((Include(shown, 1, ""), f"folder {top_of(node)}/ has no row in the layer table"))
            with open(path, encoding="utf-8", errors="replace") as fh:
                for lineno, line in enumerate(fh, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    target = resolve(src, rel, m.group(2), m.group(1) == '"')
                    if target is None:
                        continue  # a system, third-party or generated header
                    includes += 1
                    inc = Include(shown, lineno, m.group(2))
                    reason = allowed(rel, target)
                    if reason:
                        violations.append((inc, reason))
                    f_node, t_node = node_of(rel), node_of(target)
                    if f_node and t_node and f_node != t_node:
                        edges.setdefault((f_node, t_node), inc)
    return violations, edges, files, includes


def project_includes(src: str, rel: str) -> list[tuple[int, str, str]]:
    """(line, named text, target relative to src/) of each include of a file of src/ that names a file of src/."""
    found = []
    with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as fh:
        for lineno, line in enumerate(fh, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(src, rel, m.group(2), m.group(1) == '"')
            if target is not None:
                found.append((lineno, m.group(2), target))
    return found


def http_reach(src: str, start: str, through_lower_layers: bool) -> tuple[list[str], int, str] | None:
    """The first include path from `start` to an http/ header: (files walked, line, named text), or None."""
    seen = {start}
    stack: list[list[str]] = [[start]]
    while stack:
        chain = stack.pop()
        for lineno, text, target in project_includes(src, chain[-1]):
            if top_of(node_of(target) or "") == HTTP:
                return chain, lineno, text
            if target in seen:
                continue
            seen.add(target)
            if through_lower_layers or top_of(node_of(target) or "") == AREAS:
                stack.append(chain + [target])
    return None


def http_free_violations(src: str) -> list[tuple[Include, str]]:
    """A service header (or the service error) that reaches an http/ header, and stale pending entries."""
    violations: list[tuple[Include, str]] = []
    display_root = os.path.dirname(os.path.abspath(src))
    shown = lambda rel: os.path.relpath(os.path.join(src, rel), display_root).replace(os.sep, "/")  # noqa: E731
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fn in sorted(filenames):
            rel = os.path.relpath(os.path.join(dirpath, fn), src).replace(os.sep, "/")
            rule = next((deep for pattern, deep in HTTP_FREE_HEADERS if pattern.fullmatch(rel)), None)
            if rule is None:
                continue
            reach = http_reach(src, rel, rule)
            if reach is None:
                continue
            chain, lineno, text = reach
            via = f" (through {' -> '.join(chain[1:])})" if len(chain) > 1 else ""
            violations.append((Include(shown(chain[-1]), lineno, text),
                               f"{rel} speaks HTTP{via}: a service returns common::Error, "
                               "and its routes map it to a reply (areas/common/reply.hpp)"))
    return violations


def cycles(edges: dict[tuple[str, str], Include]) -> list[tuple[list[str], list[str]]]:
    """Strongly connected components of more than one folder (Tarjan): (a shortest closed walk
    through the component's first folder, the component's folders)."""
    graph: dict[str, list[str]] = defaultdict(list)
    for a, b in sorted(edges):
        graph[a].append(b)
        graph.setdefault(b, [])
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    sccs: list[list[str]] = []
    counter = [0]

    def strong(v: str) -> None:
        # Iterative Tarjan, so deep graphs cannot overflow Python's stack.
        work = [(v, iter(graph[v]))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(graph[w])))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                if len(comp) > 1:
                    sccs.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            strong(v)

    walks = []
    for comp in sccs:
        members = set(comp)
        # A shortest cycle through the component's first folder (BFS).
        start = comp[0]
        prev: dict[str, str] = {}
        queue = [start]
        found = None
        while queue and found is None:
            nxt = []
            for u in queue:
                for w in graph[u]:
                    if w not in members:
                        continue
                    if w == start:
                        found = u
                        break
                    if w not in prev:
                        prev[w] = u
                        nxt.append(w)
                if found is not None:
                    break
            queue = nxt
        walk = [start]
        node = found
        back = []
        while node is not None and node != start:
            back.append(node)
            node = prev.get(node)
        walk += list(reversed(back)) + [start]
        walks.append((walk, comp))
    return walks


def main(argv: list[str]) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print(f"check-includes: {src} is not a folder", file=sys.stderr)
        return 2
    violations, edges, files, includes = scan(src)
    violations += http_free_violations(src)
    for inc, reason in violations:
        if inc.text:
            print(f'{inc.file}:{inc.line}: #include "{inc.text}": {reason}')
        else:
            print(f"{inc.file}: {reason}")
    walks = cycles(edges)
    for walk, comp in walks:
        members = set(comp)
        print(f"cycle between folders: {' -> '.join(walk)}")
        print(f"  every include between the folders of this cycle ({', '.join(sorted(members))}):")
        for (a, b), inc in sorted(edges.items()):
            if a in members and b in members:
                print(f'  {inc.file}:{inc.line}: #include "{inc.text}" ({a} -> {b})')
    if violations or walks:
        print(f"check-includes: {len(violations)} offending include(s), {len(walks)} cycle(s) "
              f"in {files} files", file=sys.stderr)
        return 1
    print(f"check-includes: {files} files, {includes} project includes, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
