#!/usr/bin/env python3
"""Runs clang-tidy over the translation units of a compilation database, in
parallel, skipping the units whose inputs are unchanged since a clean run.

  tidy-run.py -p BUILD_DIR [-j JOBS] [--clang-tidy BIN] [--fix] [REGEX...]

REGEX (any number, matched anywhere in a unit's absolute path) picks the
units; none means all. Each analysed unit's command line and clang-tidy's own
output are printed as they finish; the exit status is 1 when any run failed
(a finding is an error here).

A unit is skipped when a cache entry holds the key of its inputs: the
clang-tidy build (version and binaries), its arguments, the unit's compile
command, the content of the main file and of every file it includes (listed by
clang-scan-deps with the unit's own flags, system headers too, since comments
and includes decide what misc-include-cleaner reports), the .clang-tidy files
above each of them, and which of them the configured header filter selects.
Only a run that exits 0 with no diagnostic is stored, so a unit with a finding
runs again every time. Paths under the source tree (the parent of this
script's folder) enter the key relative to it, so another clone of the tree
shares the entries.

The cache lives in ${XDG_CACHE_HOME:-~/.cache}/plivon-tidy. TIDY_CACHE=0 turns
it off; entries unused for TIDY_CACHE_DAYS days (14) are dropped, and the
oldest beyond TIDY_CACHE_ENTRIES (20000, about 80 bytes each) too.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# Changes whenever the make-up of the key changes, so old entries stop matching.
KEY_SCHEMA = "plivon-tidy-key 1"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Compiler search paths come from the environment as well as the command.
ENV_KEYS = ("CPATH", "CPLUS_INCLUDE_PATH", "C_INCLUDE_PATH", "OBJCPLUS_INCLUDE_PATH")
DIAGNOSTIC = re.compile(r":\d+:\d+: (error|warning): |^error: |^warning: ", re.MULTILINE)
HEADER_FILTER = re.compile(r"^\s*(Exclude)?HeaderFilterRegex\s*:\s*(.*?)\s*$", re.MULTILINE)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "plivon-tidy")


def relative_to_root(text, root):
    """Writes every path under root as one relative to it."""
    return re.sub(re.escape(root.rstrip("/")) + r"(?=/|$|[\"'\s])", "<root>", text)


def parse_make_rules(text):
    """Splits make-style dependency rules into (target, [prerequisites])."""
    rules = []
    words = []
    word = []
    i = 0
    n = len(text)

    def end_word():
        if word:
            words.append("".join(word))
            word.clear()

    while i < n:
        c = text[i]
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":
            end_word()
            i += 2
        elif c == "\\" and i + 1 < n and text[i + 1] in " #\\":
            word.append(text[i + 1])
            i += 2
        elif c == "$" and i + 1 < n and text[i + 1] == "$":
            word.append("$")
            i += 2
        elif c == "\n":
            end_word()
            if words:
                rules.append(words)
            words = []
            i += 1
        elif c in " \t":
            end_word()
            i += 1
        else:
            word.append(c)
            i += 1
    end_word()
    if words:
        rules.append(words)
    result = []
    for rule in rules:
        # The target ends with a colon, either glued to it or as its own word.
        for k, w in enumerate(rule):
            if w.endswith(":"):
                target = " ".join(rule[:k] + [w[:-1]]).strip()
                result.append((target, rule[k + 1 :]))
                break
    return result


def entry_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def entry_file(entry):
    return os.path.normpath(os.path.join(entry["directory"], entry["file"]))


class Hasher:
    """Content hashes of files, each file read once per run."""

    def __init__(self):
        self.seen = {}

    def file(self, path):
        """(hash, (mtime_ns, size)) of a file, or None when it cannot be read."""
        if path not in self.seen:
            try:
                st = os.stat(path)
                h = hashlib.sha256()
                with open(path, "rb") as fh:
                    for chunk in iter(lambda: fh.read(1 << 20), b""):
                        h.update(chunk)
                self.seen[path] = (h.hexdigest(), (st.st_mtime_ns, st.st_size))
            except OSError:
                self.seen[path] = None
        return self.seen[path]


class Configs:
    """The .clang-tidy files clang-tidy reads for a file: those in its folder
    and every folder above it."""

    def __init__(self, hasher):
        self.hasher = hasher
        self.by_dir = {}

    def above(self, directory):
        if directory not in self.by_dir:
            parent = os.path.dirname(directory)
            found = [] if parent == directory else list(self.above(parent))
            candidate = os.path.join(directory, ".clang-tidy")
            if os.path.isfile(candidate):
                found.append(candidate)
            self.by_dir[directory] = tuple(found)
        return self.by_dir[directory]


def header_filters(config_paths):
    """The header filters the nearest configs set (the main file's config
    decides which headers are reported), as Python expressions."""
    filters = {}
    for path in config_paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
        except OSError:
            continue
        for m in HEADER_FILTER.finditer(text):
            value = m.group(2)
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            filters["exclude" if m.group(1) else "include"] = value
    compiled = {}
    for kind, value in filters.items():
        try:
            compiled[kind] = re.compile(value)
        except re.error:
            compiled[kind] = None
    return compiled


def tool_identity(clang_tidy):
    """What identifies the clang-tidy build: its version text and the content
    of the binary and the LLVM libraries it loads."""
    binary = shutil.which(clang_tidy) or clang_tidy
    binary = os.path.realpath(binary)
    version = subprocess.run([binary, "--version"], capture_output=True, text=True, check=True).stdout
    parts = [version, binary]
    paths = [binary]
    try:
        ldd = subprocess.run(["ldd", binary], capture_output=True, text=True, check=False).stdout
        for m in re.finditer(r"=>\s*(\S+)", ldd):
            lib = os.path.realpath(m.group(1))
            if re.search(r"clang|LLVM", os.path.basename(lib)):
                paths.append(lib)
    except OSError:
        pass
    hasher = Hasher()
    for path in sorted(set(paths)):
        got = hasher.file(path)
        parts.append([path, got[0] if got else None])
    return parts


def scan_dependencies(entries, build_dir, jobs, scan_deps):
    """Main file -> list of the files it reads (itself first), by clang-scan-deps
    over the given entries. A unit the scan cannot follow is left out."""
    fd, db_path = tempfile.mkstemp(prefix="tidy-scan-", suffix=".json", dir=build_dir)
    try:
        with os.fdopen(fd, "w") as fh:
            json.dump(entries, fh)
        proc = subprocess.run(
            [scan_deps, "-compilation-database", db_path, "-format=make", "-j", str(jobs)],
            capture_output=True,
            text=True,
            check=False,
        )
    finally:
        os.unlink(db_path)
    directory_of = {}
    for e in entries:
        directory_of.setdefault(entry_file(e), e["directory"])
    deps = {}
    for _target, prerequisites in parse_make_rules(proc.stdout):
        if not prerequisites:
            continue
        # Any relative names are relative to the folder the unit compiles in;
        # the first prerequisite is the main file itself.
        main = prerequisites[0]
        directory = None
        if os.path.isabs(main):
            main = os.path.normpath(main)
            directory = directory_of.get(main)
        else:
            for e in entries:
                if os.path.normpath(os.path.join(e["directory"], main)) == entry_file(e):
                    directory = e["directory"]
                    main = entry_file(e)
                    break
        if directory is None or main in deps:
            # A file with two compile commands: its key is left unknown.
            deps[main] = None
            continue
        # The names stay as the compiler wrote them: folding a "dir/.." by
        # hand would name another file where dir is a link.
        deps[main] = [os.path.join(directory, p) for p in prerequisites]
    return {k: v for k, v in deps.items() if v is not None}, proc.stderr


def unit_key(main, entries, dependencies, hasher, configs, shared):
    """The key of one unit, and the (path, stat) pairs it was read from; None
    when a file cannot be read."""
    root = shared["root"]
    seen_stats = []
    files = []
    config_paths = []
    for path in dependencies:
        got = hasher.file(path)
        if got is None:
            return None, None
        digest, stat = got
        seen_stats.append((path, stat))
        # The content is read through the name the compiler used; the key
        # and the search for configs (which clang-tidy also does on the name
        # with its dots folded) take the folded name.
        name = os.path.normpath(path)
        files.append([relative_to_root(name, root), digest])
        config_paths.extend(configs.above(os.path.dirname(name)))
    main_configs = configs.above(os.path.dirname(main))
    config_parts = []
    for path in sorted(set(config_paths) | set(main_configs)):
        got = hasher.file(path)
        if got is None:
            return None, None
        seen_stats.append((path, got[1]))
        config_parts.append([relative_to_root(path, root), got[0]])
    # Header filters match absolute paths, so the part of a path the key
    # leaves out (where the tree is) can still change what is reported.
    filters = header_filters(main_configs)
    selected = []
    for path in dependencies:
        marks = ""
        for kind in ("include", "exclude"):
            rx = filters.get(kind)
            marks += "-" if rx is None else ("1" if rx.search(path) else "0")
        selected.append(marks)
    commands = [
        [
            relative_to_root(e["directory"], root),
            relative_to_root(entry_file(e), root),
            [relative_to_root(a, root) for a in entry_arguments(e)],
        ]
        for e in entries
    ]
    material = [
        KEY_SCHEMA,
        shared["tool"],
        shared["tidy_args"],
        [[k, os.environ.get(k)] for k in ENV_KEYS],
        commands,
        files,
        config_parts,
        selected,
    ]
    key = hashlib.sha256(json.dumps(material, separators=(",", ":")).encode()).hexdigest()
    return key, seen_stats


class Cache:
    def __init__(self, directory):
        self.directory = os.path.join(directory, "v1")

    def path(self, key):
        return os.path.join(self.directory, key[:2], key)

    def hit(self, key):
        path = self.path(key)
        try:
            os.utime(path)  # the time of last use decides what is dropped
            return True
        except OSError:
            return False

    def store(self, key, name):
        path = self.path(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
        with os.fdopen(fd, "w") as fh:
            json.dump({"unit": name, "stored": int(time.time())}, fh)
        os.replace(tmp, path)

    def prune(self, max_days, max_entries):
        entries = []
        now = time.time()
        if not os.path.isdir(self.directory):
            return 0
        removed = 0
        for sub in os.listdir(self.directory):
            subdir = os.path.join(self.directory, sub)
            try:
                names = os.listdir(subdir)
            except OSError:
                continue
            for name in names:
                path = os.path.join(subdir, name)
                try:
                    mtime = os.stat(path).st_mtime
                except OSError:
                    continue
                # A leftover of a run that stopped while writing, or unused too long.
                stale_tmp = name.startswith(".tmp-") and now - mtime > 3600
                if stale_tmp or now - mtime > max_days * 86400:
                    removed += remove(path)
                elif not name.startswith(".tmp-"):
                    entries.append((mtime, path))
        if len(entries) > max_entries:
            entries.sort()
            for _mtime, path in entries[: len(entries) - max_entries]:
                removed += remove(path)
        return removed


def remove(path):
    try:
        os.unlink(path)
        return 1
    except OSError:
        return 0


def unchanged(stats):
    for path, stat in stats:
        try:
            st = os.stat(path)
        except OSError:
            return False
        if (st.st_mtime_ns, st.st_size) != stat:
            return False
    return True


def int_env(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-p", dest="build_dir", required=True, help="folder with compile_commands.json")
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--clang-tidy", default="clang-tidy-19")
    parser.add_argument("--clang-scan-deps", default="clang-scan-deps-19")
    parser.add_argument("--clang-apply-replacements", default="clang-apply-replacements-19")
    parser.add_argument("--fix", action="store_true", help="apply the fixes clang-tidy offers")
    parser.add_argument("--root", default=ROOT, help="the source tree, whose paths enter keys relative to it")
    parser.add_argument("files", nargs="*", default=[".*"], help="regular expressions over paths")
    args = parser.parse_args(argv)

    build_dir = os.path.abspath(args.build_dir)
    with open(os.path.join(build_dir, "compile_commands.json")) as fh:
        database = json.load(fh)
    by_file = {}
    for e in database:
        by_file.setdefault(entry_file(e), []).append(e)
    pick = re.compile("|".join(args.files))
    names = sorted(f for f in by_file if pick.search(f))
    jobs = max(1, args.jobs)

    root = os.path.abspath(args.root)
    clang_tidy = shutil.which(args.clang_tidy) or args.clang_tidy
    tidy_args = ["-p=" + build_dir, "-quiet"]
    use_cache = os.environ.get("TIDY_CACHE", "1") != "0"
    cache = Cache(cache_dir())

    keys = {}
    hits = []
    if use_cache and names:
        started = time.monotonic()
        hasher = Hasher()
        configs = Configs(hasher)
        shared = {
            "root": root,
            "tool": tool_identity(clang_tidy),
            "tidy_args": [relative_to_root(a, root) for a in tidy_args],
        }
        selected_entries = [e for f in names for e in by_file[f]]
        deps, scan_errors = scan_dependencies(selected_entries, build_dir, jobs, args.clang_scan_deps)
        for name in names:
            if name not in deps:
                continue
            key, stats = unit_key(name, by_file[name], deps[name], hasher, configs, shared)
            if key is None:
                continue
            keys[name] = (key, stats)
            if cache.hit(key):
                hits.append(name)
        print(
            f"Cache: {len(hits)} of {len(names)} units unchanged since a clean run "
            f"(keys in {time.monotonic() - started:.1f} s)"
        )
        if len(deps) < len(names) and scan_errors.strip():
            print("Cache: some units could not be scanned, so they run:\n" + scan_errors.strip())
    hit_set = set(hits)
    todo = [n for n in names if n not in hit_set]

    print(f"Running clang-tidy for {len(todo)} files out of {len(by_file)} in compilation database ...")
    sys.stdout.flush()

    fixes_dir = tempfile.mkdtemp(prefix="tidy-fixes-", dir=build_dir) if args.fix else None

    def run(index_name):
        index, name = index_name
        invocation = [clang_tidy] + tidy_args
        if fixes_dir:
            invocation.append(f"-export-fixes={os.path.join(fixes_dir, f'{index}.yaml')}")
        invocation.append(name)
        start = time.monotonic()
        proc = subprocess.run(invocation, capture_output=True, text=True, errors="replace", check=False)
        return name, invocation, proc, time.monotonic() - start

    status = 0
    stored = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(run, item) for item in enumerate(todo)]
            width = len(str(len(todo)))
            for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                name, invocation, proc, elapsed = future.result()
                if proc.returncode != 0:
                    status = 1
                print(f"[{done:>{width}}/{len(todo)}][{elapsed:.1f}s] {' '.join(invocation)}")
                if proc.stdout:
                    print(proc.stdout, end="" if proc.stderr else "\n")
                if proc.stderr:
                    print(proc.stderr)
                if proc.returncode < 0:
                    print(f"{name}: terminated by signal {-proc.returncode}")
                sys.stdout.flush()
                clean = proc.returncode == 0 and not DIAGNOSTIC.search(proc.stdout + proc.stderr)
                # A unit whose files changed while it ran keeps no entry: the
                # result may belong to either content.
                if clean and not args.fix and name in keys and unchanged(keys[name][1]):
                    cache.store(keys[name][0], relative_to_root(name, root))
                    stored += 1
        if args.fix:
            print("Applying fixes ...")
            sys.stdout.flush()
            if subprocess.run([args.clang_apply_replacements, fixes_dir], check=False).returncode != 0:
                status = 1
    finally:
        if fixes_dir:
            shutil.rmtree(fixes_dir, ignore_errors=True)

    if use_cache:
        removed = cache.prune(int_env("TIDY_CACHE_DAYS", 14), int_env("TIDY_CACHE_ENTRIES", 20000))
        print(f"Cache: {stored} clean result(s) stored, {removed} old entries dropped, in {cache.directory}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
