#!/usr/bin/env python3
"""Checks that the program's includes follow its link edges and its layers.

  scripts/include-check.py [ROOT]

Reads the targets, their sources and their link edges from the CMake files,
so every header belongs to the library (or test) that lists it, and fails
when:
  - a header or source file belongs to no target;
  - a file includes a header of a library its target does not link, directly
    or through the libraries it links;
  - an include or a link edge between folders points up or across the layer
    order (capture and show; then serial, channels, console; then events and
    formats; then platform), or the link edges make a cycle;
  - a folder with a narrower list of its own (formats: used by capture and
    show only, and using platform only) is used by or uses another;
  - the program runs the event loop nested other than through its named
    wait points (events/wait_points.h): a call of runOnce, pollNow,
    waitForActivity or runNested anywhere else but in the loop itself and in
    sorvel-show, whose follow is its own top-level loop (tests and tools may).
Both "..." and <...> includes are checked.  The compiler already refuses an include of a folder that is not linked; this
check holds each header to its own library within a folder, and the arrows
to the order.  Exits 1 with one line per finding.
"""

import os
import re
import sys

# Lower numbers lie lower.  A folder may use only folders of lower layers;
# the tools (tests, fuzz harnesses, benchmarks) sit on top of everything.
LAYERS = {
    "platform": 0,
    "events": 1,
    "formats": 1,
    "console": 2,
    "serial": 2,
    "channels": 2,
    "capture": 3,
    "show": 3,
    "tests": 4,
    "fuzz": 4,
    "bench": 4,
}
# Folders whose arrows are narrower than their layer: the grammars of the
# files (formats) stand beside events, for the two programs alone, and stand
# on platform alone.  The tools may use any folder.
USED_ONLY_BY = {"formats": {"capture", "show", "tests", "fuzz", "bench"}}
USES_ONLY = {"formats": {"platform"}}
SKIPPED_DIRS = {".git", ".cache", ".ci", "packaging", "scripts", "cmake"}
KIND_WORDS = {"STATIC", "SHARED", "MODULE", "INTERFACE", "OBJECT", "EXCLUDE_FROM_ALL"}
SCOPE_WORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}
# Both forms: a project header named with angle brackets must follow the same
# rules (the include roots resolve it either way); system headers name no
# folder of LAYERS and pass.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
# A nested run of the loop: each such place is a wait point of its own name.
NESTED_RUN = re.compile(r"(?:\.|->)\s*(runOnce|pollNow|waitForActivity|runNested)\s*\(")
NESTED_RUN_ALLOWED = {"events/event_loop.h", "events/event_loop.cpp", "events/wait_points.h"}
NESTED_RUN_FOLDERS = {"show", "tests", "fuzz", "bench"}
CPP_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
COMMAND = re.compile(r"\b(add_library|add_executable|sorvel_add_tests|target_link_libraries|set)\s*\(([^)]*)\)")


class Target:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.sources = set()
        self.links = []


def cmake_files(root):
    for folder in sorted(LAYERS):
        base = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(base):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("build"))
            for name in sorted(files):
                if name == "CMakeLists.txt" or name.endswith(".cmake"):
                    yield os.path.relpath(os.path.join(directory, name), root)


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def source_path(token, cmake_dir):
    """The repository path of a source token, or None for what is no file."""
    for prefix in ("${CMAKE_CURRENT_LIST_DIR}/", "${CMAKE_CURRENT_SOURCE_DIR}/"):
        if token.startswith(prefix):
            token = token[len(prefix):]
    if "$" in token or not token.endswith((".cpp", ".h")):
        return None
    return os.path.normpath(os.path.join(cmake_dir, token))


def read_targets(root):
    targets = {}
    fuzz_table = []
    for cmake in cmake_files(root):
        cmake_dir = os.path.dirname(cmake)
        folder = cmake.split(os.sep)[0]
        with open(os.path.join(root, cmake), encoding="utf-8") as handle:
            text = strip_comments(handle.read())
        for command, arguments in COMMAND.findall(text):
            words = arguments.split()
            if not words:
                continue
            name, rest = words[0], words[1:]
            if "$" in name:  # made in a loop (the fuzz table, read below)
                continue
            if command in ("add_library", "add_executable"):
                target = targets.setdefault(name, Target(name, folder))
                target.sources.update(p for p in (source_path(w, cmake_dir) for w in rest) if p)
            elif command == "sorvel_add_tests":
                target = targets.setdefault(name, Target(name, folder))
                section = None
                for word in rest:
                    if word in ("LINK", "SOURCES"):
                        section = word
                    elif section == "LINK":
                        target.links.append(word)
                    elif section == "SOURCES" and source_path(word, cmake_dir):
                        target.sources.add(source_path(word, cmake_dir))
            elif command == "target_link_libraries":
                target = targets.setdefault(name, Target(name, folder))
                target.links.extend(w for w in rest if w not in SCOPE_WORDS)
            elif command == "set" and name == "_sorvel_fuzz_table":
                fuzz_table = rest
    # Each fuzz harness is built with the replay driver against its library.
    for harness, library in zip(fuzz_table[0::2], fuzz_table[1::2]):
        target = Target(f"{harness}_replay", "fuzz")
        target.sources = {f"fuzz/{harness}_fuzz.cpp", "fuzz/replay_main.cpp", "fuzz/cut_points.h"}
        target.links = [library]
        targets[target.name] = target
    for target in targets.values():
        target.links = [link for link in target.links if link in targets]
    return targets


def closure(name, targets):
    seen, stack = set(), [name]
    while stack:
        current = stack.pop()
        if current not in seen:
            seen.add(current)
            stack.extend(targets[current].links)
    return seen


def find_cycle(targets):
    state = {}

    def visit(name, path):
        state[name] = "open"
        for link in targets[name].links:
            if state.get(link) == "open":
                return path + [name, link]
            if link not in state:
                found = visit(link, path + [name])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in sorted(targets):
        if name not in state:
            found = visit(name, [])
            if found:
                return found
    return None


def project_files(root):
    for folder in sorted(LAYERS):
        for directory, subdirs, files in os.walk(os.path.join(root, folder)):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("build") and d not in SKIPPED_DIRS)
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    yield os.path.relpath(os.path.join(directory, name), root)


def may_use(folder, below):
    """Whether files of `folder` may use those of `below` (another folder)."""
    if LAYERS[below] >= LAYERS[folder]:
        return False
    if below in USED_ONLY_BY and folder not in USED_ONLY_BY[below]:
        return False
    return folder not in USES_ONLY or below in USES_ONLY[folder]


def runs_the_loop_nested(path, text):
    """The first nested run of the loop in `path` outside the wait points, if any."""
    parts = path.split(os.sep)
    if parts[0] in NESTED_RUN_FOLDERS or "tests" in parts or "testing" in parts:
        return None
    if "/".join(parts) in NESTED_RUN_ALLOWED:
        return None
    found = NESTED_RUN.search(CPP_COMMENT.sub("", text))
    return found.group(1) if found else None


def check(root):
    targets = read_targets(root)
    owners = {}
    for target in targets.values():
        for path in target.sources:
            owners.setdefault(path, set()).add(target.name)
    reach = {name: closure(name, targets) for name in targets}
    findings = []

    for name, target in sorted(targets.items()):
        for link in target.links:
            below = targets[link].folder
            if below != target.folder and not may_use(target.folder, below):
                findings.append(f"link {name} -> {link}: {target.folder}/ may not use {below}/ (layer order)")
    cycle = find_cycle(targets)
    if cycle:
        findings.append("link cycle: " + " -> ".join(cycle))

    includes = 0
    files = list(project_files(root))
    for path in files:
        if path not in owners:
            findings.append(f"{path}: belongs to no target (list it in its folder's CMakeLists.txt)")
            continue
        with open(os.path.join(root, path), encoding="utf-8") as handle:
            text = handle.read()
        folder = path.split(os.sep)[0]
        nested = runs_the_loop_nested(path, text)
        if nested:
            findings.append(f"{path}: calls {nested}: the loop runs nested only at a wait point of "
                            "events/wait_points.h")
        for quoted, angled in INCLUDE.findall(text):
            header = quoted or angled
            header_folder = header.split("/")[0]
            if header_folder not in LAYERS:
                continue
            includes += 1
            if header not in owners:
                findings.append(f"{path}: includes {header}, which belongs to no target")
                continue
            if header_folder != folder and not may_use(folder, header_folder):
                findings.append(f"{path}: includes {header}: {folder}/ may not use {header_folder}/ (layer order)")
            for name in sorted(owners[path]):
                if not owners[header] & reach[name]:
                    libraries = ", ".join(sorted(owners[header]))
                    findings.append(f"{path}: includes {header} of {libraries}, which {name} does not link")

    for finding in findings:
        print(f"include-check: {finding}", file=sys.stderr)
    if findings:
        print(f"include-check: {len(findings)} findings", file=sys.stderr)
        return 1
    print(f"include-check: {len(files)} files, {includes} includes and the link edges of "
          f"{len(targets)} targets follow the links and point down")
    return 0


if __name__ == "__main__":
    default_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.exit(check(sys.argv[1] if len(sys.argv) > 1 else default_root))
