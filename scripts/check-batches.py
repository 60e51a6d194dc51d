#!/usr/bin/env python3
"""Lists the names that two members of one batch declare at the same file-local scope.

The build compiles the sources of a library or test executable in batches: one generated
unit per batch that includes its members (cmake/QuorvaneBuild.cmake). Names in an anonymous
namespace, `static` functions and variables at namespace scope, macros and `using namespace`
at file scope then reach every later member of the batch. Two such names of one spelling
either fail to compile (a redefinition) or, for functions with different parameters, compile
as overloads, and a call in one member may pick the other member's function. This script finds
both kinds before the compiler does, with Universal Ctags:

  scripts/check-batches.py [build directory]     (default build/test)

It reads the generated batches under <build>/**/batch/ and prints one line per clash; the exit
status is 1 when there is one. Rename the file-local helper (or give the file a batch of its
own) rather than rely on overloads.
"""
import json
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^#include "([^"]+)"$')
ANON = re.compile(r"__anon\w+")
# GoogleTest's macros read as function definitions to ctags.
MACRO_CALLS = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_\w+|MATCHER\w*|ACTION\w*)$")
KINDS = {"function", "prototype", "variable", "class", "struct", "union", "enum",
         "enumerator", "typedef", "macro", "alias", "name"}


def members(batch):
    for line in batch.read_text().splitlines():
        m = INCLUDE.match(line.strip())
        if m:
            yield m.group(1)


def resolve(member):
    for base in (ROOT / "src", ROOT / "tests"):
        if (base / member).exists():
            return base / member
    return None


def tags(paths):
    """Tags of every file in paths, by file."""
    out = subprocess.run(
        [os.environ.get("CTAGS", "ctags"), "--output-format=json", "--language-force=c++", "--fields=+nKZsS",
         "--fields-c++=+{properties}", "--kinds-c++=+pANU", "--extras=-F", "-f", "-"] +
        [str(p) for p in paths],
        check=True, capture_output=True, text=True).stdout
    by_file = {str(p): [] for p in paths}
    for line in out.splitlines():
        if line.startswith("{"):
            tag = json.loads(line)
            by_file.setdefault(tag.get("path"), []).append(tag)
    return by_file


def classify(tag):
    """(key, file-local) for a name declared at namespace scope, or None.

    The key is the name with the namespace that lookup finds it in: a name in an anonymous
    namespace is found in the enclosing one, so `a::{anon}::f` and `a::f` are one key."""
    kind = tag.get("kind")
    scope = tag.get("scope", "")
    scope_kind = tag.get("scopeKind", "namespace")
    if kind == "macro":
        return ("#define", tag["name"]), True
    if kind not in KINDS or scope_kind not in ("namespace", "") or MACRO_CALLS.match(tag["name"]):
        return None
    local = ("__anon" in scope or "static" in tag.get("properties", "") or
             kind in ("alias", "name"))
    return (ANON.sub("", scope).strip(":"), tag["name"]), local


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/test")
    batches = {b: [(m, resolve(m)) for m in members(b)]
               for b in sorted(build.glob("**/batch/*/*.cpp"))}
    every = sorted({p for ms in batches.values() for _, p in ms if p is not None})
    by_file = tags(every) if every else {}
    clashes = 0
    for batch, batch_members in batches.items():
        declared = {}  # key -> [(member, tag, file-local)]
        for member, path in batch_members:
            if path is None:
                print(f"{batch.relative_to(build)}: {member} is not under src/ or tests/")
                clashes += 1
                continue
            first = {}
            for tag in by_file.get(str(path), []):
                found = classify(tag)
                if found is not None and found[0] not in first:
                    first[found[0]] = (tag, found[1])
            for key, (tag, local) in first.items():
                declared.setdefault(key, []).append((member, tag, local))
        for key, seen in declared.items():
            # A clash needs two members and at least one file-local name among them; names
            # with external linkage in two members are the linker's business. Namespace
            # aliases and using-declarations may repeat when they name the same entity.
            if len(seen) < 2 or not any(local for _, _, local in seen):
                continue
            if all(t.get("kind") in ("alias", "name") for _, t, _ in seen) and \
                    len({t.get("pattern") for _, t, _ in seen}) == 1:
                continue
            clashes += 1
            scope = f"{key[0]}::" if key[0] and key[0] != "#define" else ""
            where = " and ".join(f"{m}:{t.get('line')}" for m, t, _ in seen)
            print(f"{batch.relative_to(build)}: {scope}{key[1]} in {where}")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
