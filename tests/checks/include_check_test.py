#!/usr/bin/env python3
"""scripts/include-check.py on a small tree of two layers: each include form
(quotes, angle brackets) is held to the link edges and the layer order, and
system headers pass; the loop runs nested only at its named wait points."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "include-check.py")

CMAKE_FILES = {
    "platform/CMakeLists.txt": "add_library(sorvel_platform INTERFACE low.h)\n",
    "events/CMakeLists.txt": "add_library(sorvel_events STATIC high.cpp high.h)\n"
                             "target_link_libraries(sorvel_events PUBLIC sorvel_platform)\n",
}

# (what, the file that includes, the include line, a finding expected)
CASES = [
    ("a quoted include down the layers", "events/high.cpp", '#include "platform/low.h"', None),
    ("an angled include down the layers", "events/high.cpp", "#include <platform/low.h>", None),
    ("a system header", "platform/low.h", "#include <string>", None),
    ("a library's header with a folder-like name", "platform/low.h", "#include <sys/stat.h>", None),
    ("a quoted include up the layers", "platform/low.h", '#include "events/high.h"', "layer order"),
    ("an angled include up the layers", "platform/low.h", "#include <events/high.h>", "layer order"),
    ("an angled include of a header no target lists", "events/high.cpp", "#include <platform/stray.h>",
     "belongs to no target"),
    ("a nested run of the loop outside the wait points", "events/high.cpp",
     "void f(EventLoop& loop) { loop.runOnce(TimePoint::max()); }", "wait point"),
    ("a nested run through a pointer", "events/high.cpp", "void f(EventLoop* loop) { loop->pollNow(); }",
     "wait point"),
    ("a wait point's own function", "events/high.cpp", "void f(EventLoop& loop) { waitForKey(loop); }", None),
    ("a nested run named in a comment", "events/high.cpp", "// the loop's runOnce(until) runs here", None),
]


def make_tree(root, including, line):
    for path, text in CMAKE_FILES.items():
        write(root, path, text)
    for path in ("platform/low.h", "events/high.h", "events/high.cpp"):
        write(root, path, "#pragma once\n" if path.endswith(".h") else "")
    with open(os.path.join(root, including), "a", encoding="utf-8") as source:
        source.write(line + "\n")


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as handle:
        handle.write(text)


class IncludeCheck(unittest.TestCase):
    def test_each_include_form_follows_the_links_and_the_layers(self):
        for what, including, line, finding in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="sorvel-include-check-") as root:
                make_tree(root, including, line)
                result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
                if finding is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(finding, result.stderr)
                    self.assertIn(including, result.stderr)


if __name__ == "__main__":
    unittest.main()
