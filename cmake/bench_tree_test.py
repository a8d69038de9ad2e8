#!/usr/bin/python3
"""What no test runs of the benchmarks still holds.

- Their drivers compile: every Python file below bench/ through `python3 -m
  py_compile`, every ES module and script through `node --check`, their npm
  peers (node_modules) aside, so that a driver that no longer reads does not
  rot unseen. Nothing is written into the tree: the compiled Python goes to a
  scratch folder. A scratch tree with a fault of each kind planted shows that
  both are found.
- Every row of bench/README.md's table says its goal: a figure to reach, or
  "none: a figure to watch".

Usage: bench_tree_test.py BENCH_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BENCH_DIR = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
PYTHON_ENDINGS = (".py",)
NODE_ENDINGS = (".mjs", ".js")


def drivers(root):
    """The drivers below `root`, in name order."""
    for here, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "__pycache__"))
        for name in sorted(names):
            if name.endswith(PYTHON_ENDINGS + NODE_ENDINGS):
                yield os.path.join(here, name)


def fault(path, cache):
    """What the compiler says of the driver at `path`; none when it compiles."""
    if path.endswith(PYTHON_ENDINGS):
        command = ["/usr/bin/python3", "-m", "py_compile", path]
    else:
        command = ["node", "--check", path]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PYTHONPYCACHEPREFIX": cache})
    if result.returncode == 0:
        return None
    return (result.stderr or result.stdout).strip() or f"exit status {result.returncode}"


class Drivers(unittest.TestCase):
    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="corvane-bench-drivers-")

    def tearDown(self):
        shutil.rmtree(self.cache)

    def faults(self, root):
        return {os.path.relpath(path, root): said for path in drivers(root)
                if (said := fault(path, self.cache)) is not None}

    def test_every_driver_compiles(self):
        found = list(drivers(BENCH_DIR))
        self.assertTrue(any(p.endswith(PYTHON_ENDINGS) for p in found), "no Python driver found")
        self.assertTrue(any(p.endswith(NODE_ENDINGS) for p in found), "no Node driver found")
        faults = self.faults(BENCH_DIR)
        self.assertEqual({}, faults, "\n" + "\n\n".join(f"{path}:\n{said}" for path, said in faults.items()))

    def test_a_planted_fault_of_each_kind_is_found(self):
        scratch = os.path.join(self.cache, "bench")
        files = {
            "good.py": "import sys\nprint(sys.argv)\n",
            "bad.py": "def broken(:\n    pass\n",
            "peer/good.mjs": "import { a } from 'nowhere';\nexport const b = a + 1;\n",
            "peer/bad.mjs": "export const = 1;\n",
            "peer/bad.js": "function (\n",
            "peer/node_modules/theirs.mjs": "export const = 1;\n",
        }
        for name, text in files.items():
            path = os.path.join(scratch, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        self.assertEqual(sorted(self.faults(scratch)), ["bad.py", "peer/bad.js", "peer/bad.mjs"])
        self.assertNotIn("__pycache__", os.listdir(scratch), "nothing is written beside the drivers")


def table(readme):
    """The header of the README's table of benchmarks and its rows, each a
    list of cells."""
    with open(readme, encoding="utf-8") as text:
        lines = [line for line in text.read().splitlines() if line.startswith("|")]
    # A cell may hold an escaped bar ("\\|"), which parts no cells.
    split = [[cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip()[1:-1])] for line in lines]
    return split[0], split[2:]


class Table(unittest.TestCase):
    def test_every_row_says_its_goal(self):
        header, rows = table(os.path.join(BENCH_DIR, "README.md"))
        self.assertIn("goal", header, "bench/README.md has no table with a goal column")
        self.assertEqual([], [row[0] for row in rows if len(row) != len(header)], "rows of another width")
        goal = header.index("goal")
        self.assertEqual([], [row[0] for row in rows if not row[goal]],
                         'rows without a goal (write it, or "none: a figure to watch")')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
