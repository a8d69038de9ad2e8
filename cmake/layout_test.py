#!/usr/bin/python3
"""The layout holds: every #include in a component's include/, src/ and
tests/ names only what the build lets that file use, and the map (the
README's Layout and each component's README) names the edges the build
declares.

What a file may use is read from the build itself: the declarations CMake
wrote at configure time (cmake/layout.cmake) of every target made in a
component's directory, with its sources, its include directories and what it
links publicly and privately. The rules follow how CMake passes them on:

- A target's sources may use the target itself, everything it links (public
  or private), and what each of those links publicly, and so on down; never
  what a linked library keeps private.
- A library's public headers (under its include directory) are compiled in
  every user of the library, who gets only what it links publicly: they may
  use the library and what it links publicly, and so on down.
- A test program is a target like any other: it may use what it links, even
  a component above its own (a test host that serves the real hub), since
  nothing links a test program. It may use another component's test helpers
  (files under that component's tests/) when it may use that component.
- A header that is neither public nor a listed source (src/ and tests/
  headers) may use what the targets whose sources stand in its folder, or the
  nearest folder above it that has any, may use together; a source no target
  lists, what the targets with sources in its folder may use. A source of a
  target this configuration does not make (the desktop program's GTK layer
  when it is not built), in a folder of its own, is not judged.
- Every source a target compiles lies where files are read: a component's
  include/, src/ and tests/, or a folder beside the components; one kept
  elsewhere (a component's own bench/) would go unjudged, and is a fault.
- A file never uses another component's own sources (what is under its src/
  and tests/ but not its include directory), but for test helpers as above.
- The folders beside the components (the benchmarks, the fuzz targets) are
  read the same way, each file under them judged by the programs made there.
  Such a program may compile a few sources of a component's src/ into itself
  (a reader fuzzed without the rest of its library): it may then use that
  component's library's public headers, and those sources are judged by what
  the program links as well, so whatever they include it links itself.

Between components, only libraries make edges: an edge from A to B is a
library of A linking a library of B. The README's Layout table must list
every component below all it may use, and its "may use" column, like the
section "What it may use" of the component's own README, must name exactly
the components its libraries link.

Usage: layout_test.py SOURCE_DIR DECLARATIONS"""
import functools
import os
import re
import shutil
import sys
import tempfile
import unittest

LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}
SCANNED_FOLDERS = ("include", "src", "tests")
SCANNED_ENDINGS = (".cpp", ".cc", ".hpp", ".h", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class Target:
    def __init__(self, name, kind, component, folder):
        self.name, self.kind, self.component, self.folder = name, kind, component, folder
        self.sources, self.includes, self.interface_includes = [], [], []
        self.public, self.private = [], []

    @property
    def library(self):
        return self.kind in LIBRARY_TYPES


class Build:
    """The declarations of one configured build, read from the file
    cmake/layout.cmake wrote."""

    def __init__(self, path):
        self.components, self.tools, self.targets = [], [], {}
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                words = line.rstrip("\n").split("\t")
                if words[0] == "component":
                    self.components.append(words[1])
                elif words[0] == "tool":
                    self.tools.append(words[1])
                elif words[0] == "target":
                    self.targets[words[1]] = Target(*words[1:5])
                elif words[0] in ("source", "include", "interface_include"):
                    getattr(self.targets[words[1]], words[0] + "s").append(words[2])
                elif words[0] in ("public", "private"):
                    getattr(self.targets[words[1]], words[0]).append(words[2])
        for target in self.targets.values():
            # Only the tree's own targets matter here; the rest are libraries
            # from elsewhere.
            target.public = [t for t in target.public if t in self.targets]
            target.private = [t for t in target.private if t in self.targets and t not in target.public]
        self.folders = sorted({t.folder for t in self.targets.values()}, key=len, reverse=True)

    @functools.cache
    def passed_on(self, name):
        """The target and what it links publicly, and so on down: what its
        public headers may use, and what it gives whoever links it."""
        return frozenset({name}).union(*(self.passed_on(linked) for linked in self.targets[name].public))

    @functools.cache
    def usable(self, name):
        """What the sources of a target may use: what it links, and for a
        program beside the components, the libraries whose own sources it
        compiles too."""
        target = self.targets[name]
        used = frozenset({name}).union(*(self.passed_on(linked) for linked in target.public + target.private))
        return used | self.compiled_into(name)

    @functools.cache
    def compiled_into(self, name):
        """The libraries of components whose src/ sources a program beside
        the components compiles into itself."""
        target = self.targets[name]
        if target.component not in self.tools:
            return frozenset()
        libraries = set()
        for source in target.sources:
            folder = self.folder_of(source)
            if folder is None or folder == target.folder or not source.startswith(folder + "/src/"):
                continue
            libraries |= {t.name for t in self.targets.values()
                          if t.library and t.folder == folder and source in t.sources}
        return frozenset(libraries)

    def folder_of(self, path):
        """The folder with targets (a component's, or one of its own with a
        CMakeLists.txt of its own) that holds `path`; none outside them."""
        for folder in self.folders:
            if path == folder or path.startswith(folder + "/"):
                return folder
        return None

    def edges(self):
        """Component to the components its libraries link."""
        edges = {c: set() for c in self.components}
        for target in self.targets.values():
            if not target.library or target.component in self.tools:
                continue
            for linked in target.public + target.private:
                other = self.targets[linked]
                if other.library and other.component != target.component:
                    edges[target.component].add(other.component)
        return edges


class Context:
    """Who compiles a file: how to name it in a fault, what it may use,
    where its includes are looked for, and the library when the file is one
    of its public headers."""

    def __init__(self, label, allowed, search, public_of=None):
        self.label, self.allowed, self.search, self.public_of = label, allowed, search, public_of


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


class Checker:
    def __init__(self, root, build):
        self.root, self.build = root, build
        self.compiled = {}  # source path: targets that compile it
        for target in build.targets.values():
            for source in target.sources:
                self.compiled.setdefault(source, []).append(target.name)
        # Include directory: the library whose public headers are under it.
        self.public_roots = sorted(
            ((folder, t.name) for t in build.targets.values() if t.library for folder in t.interface_includes),
            key=lambda pair: len(pair[0]), reverse=True)
        self.every_root = list(dict.fromkeys(
            [folder for folder, _ in self.public_roots] +
            [folder for t in build.targets.values() for folder in t.includes]))

    def files(self):
        """Every scanned file of every folder with targets."""
        folders = set(self.build.folders)
        for folder in self.build.folders:
            # A folder beside the components is read whole.
            parts = ("",) if folder in self.build.tools else SCANNED_FOLDERS
            for part in parts:
                top = os.path.join(self.root, folder, part)
                for here, dirs, names in os.walk(top):
                    relative = os.path.relpath(here, self.root)
                    dirs[:] = sorted(d for d in dirs if d != "node_modules" and
                                     os.path.join(relative, d) not in folders)
                    for name in sorted(names):
                        if name.endswith(SCANNED_ENDINGS):
                            yield os.path.join(relative, name)

    def search_of(self, names):
        search = []
        for name in names:
            search += self.build.targets[name].includes
            for used in sorted(self.build.usable(name)):
                search += self.build.targets[used].interface_includes
        return list(dict.fromkeys(search))

    def public_owner(self, path):
        for folder, name in self.public_roots:
            if inside(path, folder):
                return folder, name
        return None, None

    def contexts(self, path):
        """The contexts a file is judged in; none when nothing of this
        configuration compiles it."""
        if path in self.compiled:
            return [Context(name, self.build.usable(name), self.search_of([name]))
                    for name in self.compiled[path]]
        _, library = self.public_owner(path)
        if library is not None:
            return [Context(f"the public headers of {library}", self.build.passed_on(library),
                            self.search_of([library]), public_of=library)]
        header = path.endswith((".hpp", ".h", ".inc", ".ipp"))
        folder = self.build.folder_of(path)
        here = os.path.dirname(path)
        while True:
            names = sorted({n for source, ns in self.compiled.items() for n in ns
                            if self.build.targets[n].folder == folder and
                            (inside(source, here) if header else os.path.dirname(source) == here)})
            if names or not header or here == folder or not here:
                break
            here = os.path.dirname(here)
        if not names:
            return []
        allowed = set().union(*(self.build.usable(n) for n in names))
        return [Context(" and ".join(names), allowed, self.search_of(names))]

    def resolve(self, path, bracket, name, context):
        """The file an include names, below the source tree; none when it is
        not the tree's (a system or third-party header)."""
        candidates = []
        if bracket == '"':
            candidates.append(os.path.join(os.path.dirname(path), name))
        candidates += [os.path.join(folder, name) for folder in context.search + self.every_root]
        for candidate in candidates:
            candidate = os.path.normpath(candidate)
            if not candidate.startswith("..") and os.path.isfile(os.path.join(self.root, candidate)):
                return candidate
        if name.startswith("corvane/"):
            # A header that is not there is still judged by the component
            # whose folder of headers it names.
            folder = os.path.dirname(name)
            while folder != "corvane":
                for root, _ in self.public_roots:
                    if os.path.isdir(os.path.join(self.root, root, folder)):
                        return os.path.join(root, name)
                folder = os.path.dirname(folder)
            return name
        return None

    def judge(self, path, line, bracket, name, context):
        """A fault of one include, or none."""
        where = f"{path}:{line}: {bracket}{name}{'>' if bracket == '<' else bracket}"
        resolved = self.resolve(path, bracket, name, context)
        if resolved is None:
            return None
        _, library = self.public_owner(resolved)
        if library is not None:
            if library in context.allowed:
                return None
            owner = self.build.targets[library].component
            hint = ""
            if context.public_of and library in self.build.usable(context.public_of):
                hint = "; a dependency a public header uses is declared public (DEPENDS)"
            return (f"{where} is {owner}/'s ({library}), which {context.label} may not use: "
                    f"it may use {self.named(context.allowed)}{hint}")
        folder = self.build.folder_of(resolved)
        if folder is None:
            return None if not name.startswith("corvane/") else f"{where} names no component's header"
        if folder == self.build.folder_of(path):
            return None
        if inside(resolved, os.path.join(folder, "tests")):
            owners = [t.name for t in self.build.targets.values() if t.folder == folder and t.library]
            if any(owner in context.allowed for owner in owners):
                return None
            return (f"{where} is a test helper of {folder}/, which {context.label} may not use: "
                    f"it may use {self.named(context.allowed)}")
        return f"{where} reaches into {folder}/'s own sources, which no other component uses"

    def named(self, allowed):
        components = {self.build.targets[name].component for name in allowed}
        return ", ".join(f"{c}/" for c in self.build.components if c in components)

    def include_faults(self):
        faults = []
        for path in self.files():
            contexts = self.contexts(path)
            if not contexts:
                continue
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as text:
                lines = text.read().splitlines()
            for number, line in enumerate(lines, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                for context in contexts:
                    fault = self.judge(path, number, found.group(1), found.group(2), context)
                    if fault:
                        faults.append(fault)
        return faults

    def map_faults(self):
        """Where the README's Layout, or a component's README, and the build
        part."""
        components = set(self.build.components)
        rows = layout_rows(os.path.join(self.root, "README.md"), components)
        if rows is None:
            return ["README.md has no Layout table with a \"may use\" column"]
        faults = []
        order = [directory for directory, _ in rows]
        edges = self.build.edges()
        for component in self.build.components:
            if component not in order:
                faults.append(f"README.md's Layout does not list {component}/")
                continue
            for used in sorted(edges[component]):
                if used in order and order.index(used) > order.index(component):
                    faults.append(f"README.md's Layout lists {used}/ below {component}/, which may use it")
            faults += self.edge_faults("README.md's Layout", component, dict(rows)[component], edges[component])
            readme = os.path.join(component, "README.md")
            said = may_use_section(os.path.join(self.root, readme), components - {component})
            if said is None:
                faults.append(f"{readme} has no section \"What it may use\"")
            else:
                faults += self.edge_faults(readme, component, said, edges[component])
        return faults

    @staticmethod
    def edge_faults(where, component, said, declared):
        if said == declared:
            return []
        missing = ", ".join(f"{c}/" for c in sorted(declared - said)) or "nothing"
        extra = ", ".join(f"{c}/" for c in sorted(said - declared)) or "nothing"
        return [f"{where} names other edges of {component}/ than its build declares "
                f"(not named: {missing}; named but not declared: {extra})"]

    def unread_faults(self):
        """The sources a target compiles that lie where no file is read: the
        includes of a source outside a component's include/, src/ and tests/
        (and outside the folders beside the components) would pass unjudged."""
        read = set(self.files())
        faults = []
        for source, names in sorted(self.compiled.items()):
            if not source.endswith(SCANNED_ENDINGS) or source in read:
                continue
            if self.build.folder_of(source) is None:
                continue
            faults.append(f"{source} is compiled by {' and '.join(names)} but lies outside the folders whose "
                          f"includes are read (a component's include/, src/ and tests/, and bench/ and fuzz/)")
        return faults

    def faults(self):
        return self.include_faults() + self.map_faults() + self.unread_faults()


COMPONENT_NAME = re.compile(r"`([a-z0-9-]+)/`")


def layout_rows(readme, components):
    """The Layout table's rows of components: each with the components named
    in its "may use" column; none without such a table."""
    with open(readme, encoding="utf-8") as text:
        lines = text.read().splitlines()
    if "## Layout" not in lines:
        return None
    rows, header = [], None
    for line in lines[lines.index("## Layout") + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
            if "may use" not in header:
                return None
            continue
        found = COMPONENT_NAME.fullmatch(cells[0])
        if found and found.group(1) in components:
            used = set(COMPONENT_NAME.findall(cells[header.index("may use")])) & components
            rows.append((found.group(1), used))
    return rows if header else None


def may_use_section(readme, others):
    """The other components a component's README names in its section "What
    it may use"; none without the file or the section."""
    if not os.path.isfile(readme):
        return None
    with open(readme, encoding="utf-8") as text:
        lines = text.read().splitlines()
    if "## What it may use" not in lines:
        return None
    said = set()
    for line in lines[lines.index("## What it may use") + 1:]:
        if line.startswith("#"):
            break
        said |= set(COMPONENT_NAME.findall(line)) & others
    return said


SOURCE_DIR = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
DECLARATIONS = sys.argv[2] if len(sys.argv) > 2 else None


class TheTree(unittest.TestCase):
    def test_every_include_is_allowed_and_the_map_is_the_builds(self):
        faults = Checker(SOURCE_DIR, Build(DECLARATIONS)).faults()
        self.assertEqual([], faults, "\n" + "\n".join(faults))


def replaced(old, new):
    """A plant that replaces the first `old` of a text by `new`."""
    def plant(text):
        assert old in text, old
        return text.replace(old, new, 1)
    return plant


def row_last(component):
    """A plant that moves the component's row to the end of the README's
    Layout table."""
    def plant(text):
        lines = text.split("\n")
        row = next(i for i, line in enumerate(lines) if line.startswith(f"| `{component}/` |"))
        moved = lines.pop(row)
        end = row
        while lines[end].startswith("|"):
            end += 1
        lines.insert(end, moved)
        return "\n".join(lines)
    return plant


class PlantedFaults(unittest.TestCase):
    """The check run over a copy of the tree with one fault planted at a
    time: each is found, and what CMake does allow passes."""

    @classmethod
    def setUpClass(cls):
        cls.build = Build(DECLARATIONS)
        cls.copy = tempfile.mkdtemp(prefix="corvane-layout-")
        readmes = ["README.md"] + [f"{c}/README.md" for c in cls.build.components]
        for path in list(Checker(SOURCE_DIR, cls.build).files()) + readmes:
            os.makedirs(os.path.join(cls.copy, os.path.dirname(path)), exist_ok=True)
            shutil.copyfile(os.path.join(SOURCE_DIR, path), os.path.join(cls.copy, path))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.copy)

    def planted(self, path, plant):
        """The faults with `plant` appended to `path` (made when missing), or,
        when it is a function, with the file's text made what it answers;
        the copy is put back afterwards."""
        full = os.path.join(self.copy, path)
        before = None
        if os.path.exists(full):
            with open(full, encoding="utf-8") as text:
                before = text.read()
        after = plant(before) if callable(plant) else (before or "") + plant
        self.assertNotEqual(before, after, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(after)
        try:
            return Checker(self.copy, self.build).faults()
        finally:
            if before is None:
                os.remove(full)
            else:
                with open(full, "w", encoding="utf-8") as out:
                    out.write(before)

    def test_each_planted_fault_is_found_and_what_is_allowed_passes(self):
        # One source and one public header of a component, whatever they are.
        json_source = self.some("json/src", ".cpp")
        tools_header = self.some("mcp-tools/include/corvane/mcp_tools", ".hpp")
        tools_source = self.some("mcp-tools/src", ".cpp")
        claude_source = self.some("adapter-claude/src", ".cpp")
        cases = [
            ("a component below includes one above it", json_source,
             '#include "corvane/host/hub.hpp"\n', f"{json_source}:", "is host/'s (corvane_host)"),
            ("with brackets, a header that is not there", json_source,
             "#include <corvane/host/no_such_header.hpp>\n", f"{json_source}:", "which corvane_json may not use"),
            ("a new file of a component's tests", "json/tests/planted_test.cpp",
             '#include "corvane/reducer/state.hpp"\n', "json/tests/planted_test.cpp:1:", "is reducer/'s"),
            ("what a dependency keeps private", claude_source,
             '#include "corvane/log/log.hpp"\n', f"{claude_source}:", "is log/'s (corvane_log)"),
            ("a public header using a private dependency", tools_header,
             '#include "corvane/log/log.hpp"\n', f"{tools_header}:",
             "declared public (DEPENDS)"),
            ("another component's own sources", claude_source,
             '#include "../../mcp-tools/src/tools/texts.cpp"\n', f"{claude_source}:",
             "reaches into mcp-tools/'s own sources"),
            ("the test helpers of a component not used", "json/tests/planted_test.cpp",
             '#include "../../mcp-tools/tests/support.hpp"\n', "json/tests/planted_test.cpp:1:",
             "is a test helper of mcp-tools/"),
            ("a header of a component's private folder", "json/src/planted.hpp",
             '#include "corvane/async/clock.hpp"\n', "json/src/planted.hpp:1:", "is async/'s"),
            ("the map leaves a component out", "README.md", replaced("| `ink-codec/` |", "| `ink_codec/` |"),
             "README.md", "does not list ink-codec/"),
            ("the map lists a component below one that uses it", "README.md", row_last("json"),
             "README.md", "lists json/ below persistent/, which may use it"),
            ("the map leaves an edge out", "README.md", replaced("| `persistent/` | `json/` |", "| `persistent/` | |"),
             "README.md", "(not named: json/; named but not declared: nothing)"),
            ("a component's README names an edge its build lacks", "json/README.md",
             replaced("No other component", "`log/`, and no other component"), "json/README.md",
             "(not named: nothing; named but not declared: log/)"),
            ("a benchmark reaches into a component's own sources", "bench/richtext_bench.cpp",
             '#include "../richtext/src/parse_arena.hpp"\n', "bench/richtext_bench.cpp:",
             "reaches into richtext/'s own sources"),
            ("a source a fuzz target compiles in uses what the target does not link", "app/src/launch.cpp",
             '#include "corvane/log/log.hpp"\n', "app/src/launch.cpp:", "which corvane_fuzz_setup_link may not use"),
        ]
        if "corvane_bare_webview" in self.build.targets:
            cases.append(("the desktop benchmark's bare window reaches into the host's own sources",
                          "bench/tools/bare_webview.cpp", '#include "../../host/src/hub/hub_log.hpp"\n',
                          "bench/tools/bare_webview.cpp:", "reaches into host/'s own sources"))
        for name, path, plant, where, what in cases:
            with self.subTest(name):
                faults = self.planted(path, plant)
                found = [f for f in faults if f.startswith(where) and what in f]
                self.assertTrue(found, "\n".join(faults))
                print(f"\n{name}: {found[0]}", end="")
        allowed = [
            ("a public dependency's public dependency", claude_source, '#include "corvane/json/json.hpp"\n'),
            ("a private dependency in a source", tools_source, '#include "corvane/log/log.hpp"\n'),
            ("a test using what its program links", "mcp-tools/tests/planted_test.cpp",
             '#include "corvane/log/log.hpp"\n#include "support.hpp"\n'),
            ("a test helper of a component used", "adapter-claude/tests/planted_test.cpp",
             '#include "../../mcp-tools/tests/support.hpp"\n'),
            ("a system header", json_source, "#include <vector>\n#include <boost/json.hpp>\n"),
        ]
        for name, path, text in allowed:
            with self.subTest(name):
                self.assertEqual([], self.planted(path, text))

    def test_a_source_compiled_where_no_include_is_read_is_a_fault(self):
        # A source of a component's library kept outside its include/, src/
        # and tests/: its includes would go unread.
        build = Build(DECLARATIONS)
        json_library = next(t for t in build.targets.values() if t.component == "json" and t.library)
        json_library.sources.append("json/extra/planted.cpp")
        path = os.path.join(self.copy, "json", "extra", "planted.cpp")
        os.makedirs(os.path.dirname(path))
        with open(path, "w", encoding="utf-8") as out:
            out.write('#include "corvane/host/hub.hpp"\n')
        try:
            faults = Checker(self.copy, build).faults()
        finally:
            shutil.rmtree(os.path.dirname(path))
        self.assertIn(f"json/extra/planted.cpp is compiled by {json_library.name} but lies outside the folders "
                      "whose includes are read (a component's include/, src/ and tests/, and bench/ and fuzz/)",
                      faults)

    def some(self, folder, ending):
        names = sorted(n for n in os.listdir(os.path.join(self.copy, folder)) if n.endswith(ending))
        self.assertTrue(names, folder)
        return os.path.join(folder, names[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
