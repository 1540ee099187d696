#!/usr/bin/env python3
"""Tests of tools/module_graph.py over small trees made in a temporary folder."""
import contextlib
import importlib.util
import io
import pathlib
import shutil
import tempfile
import textwrap
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "module_graph.py"
spec = importlib.util.spec_from_file_location("module_graph", SCRIPT)
module_graph = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module_graph)


def make_tree(root: pathlib.Path, files: dict[str, str]) -> None:
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def run(root: pathlib.Path, *args: str):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = module_graph.main(["--root", str(root), *args])
    return status, out.getvalue(), err.getvalue()


# db is the bottom; settings uses db; polish/ holds the sources of the header-only module
# polish_context; the loose header app_handle.h is module app_lib. Tests and fakes
# include upward, which must not count.
TREE = {
    "include/app_lib/db.h": "#include <string>\n",
    "db/pool.cpp": '#include "app_lib/db.h"\n#include "base/core/x.h"\n',
    "include/app_lib/settings/store.h": '#include "app_lib/db.h"\n',
    "settings/store.cpp": '#include "app_lib/settings/store.h"\n#include "private.h"\n',
    "settings/private.h": "",
    "include/app_lib/polish_context/context.h": '#include "app_lib/settings/store.h"\n',
    "polish/polish_context/context.cpp": '#include "app_lib/polish_context/context.h"\n'
                                         '#include "../engine.h"\n',
    "polish/engine.h": '#include "app_lib/db.h"\n',
    "main.cpp": '#include "app_lib/polish_context/context.h"\n  #  include <app_lib/settings/store.h>\n'
                '#include "polish/engine.h"\n#include "missing.h"\n',
    "db/tests/pool_test.cpp": '#include "app_lib/polish_context/context.h"\n',
    "db/fake_pool.h": '#include "app_lib/settings/store.h"\n',
    "testing/helpers.h": '#include "app_lib/settings/store.h"\n',
}


class ModuleGraphTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_module_rule_edges_and_layers(self):
        make_tree(self.root, TREE)
        status, out, _ = run(self.root, "--fail-on-cycle")
        self.assertEqual(status, 0, out)
        edges = [line.split()[:4] for line in out.splitlines() if line.startswith("  ") and " -> " in line]
        self.assertEqual(edges, [
            ["db", "->", "app_lib", "1"],
            ["main", "->", "polish", "1"],
            ["main", "->", "polish_context", "1"],
            ["main", "->", "settings", "1"],
            ["polish", "->", "app_lib", "1"],
            ["polish", "->", "polish_context", "1"],
            ["polish_context", "->", "settings", "1"],
            ["settings", "->", "app_lib", "1"],
        ])
        self.assertIn("src/polish/polish_context/context.cpp:1", out)
        self.assertIn("modules in cycles: 0", out)
        layers = out.split("layers", 1)[1]
        self.assertIn("0: app_lib\n", layers)
        self.assertIn("1: db settings\n", layers)
        self.assertIn("2: polish_context\n", layers)
        self.assertIn("3: polish\n", layers)
        self.assertIn("4: main\n", layers)
        _, out, _ = run(self.root, "--headers")
        self.assertIn("  main -> settings  1  src/main.cpp:2\n      1  src/include/app_lib/settings/store.h\n", out)

    def test_a_cycle_is_one_component_and_fails_the_check(self):
        make_tree(self.root, {
            **TREE,
            # The shared db.h reaching up to the polish context closes a cycle of three;
            # db and polish, which only reach into it, stay outside.
            "include/app_lib/db.h": '#include "app_lib/polish_context/context.h"\n',
        })
        status, out, err = run(self.root, "--fail-on-cycle")
        self.assertEqual(status, 1)
        self.assertIn("[3] app_lib polish_context settings\n", out)
        self.assertIn("cycle among app_lib polish_context settings", err)
        status, _, _ = run(self.root)
        self.assertEqual(status, 0)

    def test_layer_table(self):
        make_tree(self.root, TREE)
        table = self.root / "layers.txt"
        cases = [
            ("bottom: app_lib db settings  # shared\ninterfaces: polish_context\ntop: polish main\n",
             0, []),
            # polish_context placed above polish: nothing goes up, polish reaching it does.
            ("bottom: app_lib db settings\ninterfaces: polish\ntop: polish_context main\n",
             1, ["polish (interfaces) -> polish_context (top): 1 include lines"]),
            ("bottom: app_lib db settings\ntop: polish main\n",
             1, ["polish_context: in no layer"]),
            ("bottom: app_lib db settings polish_context\ntop: polish main settings\n",
             1, ["settings already in layer bottom"]),
        ]
        for text, expected, findings in cases:
            with self.subTest(text=text):
                table.write_text(text)
                status, _, err = run(self.root, "--check-layers", str(table), "--quiet")
                self.assertEqual(status, expected, err)
                for finding in findings:
                    self.assertIn(finding, err)

    def test_module_include_folders(self):
        # A module's public headers in its own include folder belong to it; an include
        # planted from a lower layer into a higher one fails the check and closes a cycle.
        files = {
            "include/app_lib/db.h": "",
            "account/include/app_lib/account/state.h": '#include "app_lib/db.h"\n',
            "account/state.cpp": '#include "app_lib/account/state.h"\n',
            "polish/include/app_lib/polish/runtime.h": '#include "app_lib/account/state.h"\n',
            "polish/runtime.cpp": '#include "app_lib/polish/runtime.h"\n',
        }
        make_tree(self.root, files)
        table = self.root / "layers.txt"
        table.write_text("bottom: app_lib\nmiddle: account\ntop: polish\n")
        status, out, err = run(self.root, "--fail-on-cycle", "--check-layers", str(table))
        self.assertEqual(status, 0, err)
        self.assertIn("  polish -> account  1  src/polish/include/app_lib/polish/runtime.h:1\n", out)
        self.assertIn("  account -> app_lib  1  src/account/include/app_lib/account/state.h:1\n", out)
        make_tree(self.root, {"account/state.cpp": '#include "app_lib/polish/runtime.h"\n'})
        status, _, err = run(self.root, "--fail-on-cycle", "--check-layers", str(table), "--quiet")
        self.assertEqual(status, 1)
        self.assertIn("account (middle) -> polish (top): 1 include lines, src/account/state.cpp:1", err)
        self.assertIn("cycle among account polish", err)

    def test_the_tree_keeps_its_layers(self):
        # The application's own table: no include of src/ goes to a higher layer, and no
        # two modules include each other.
        tree = pathlib.Path(__file__).resolve().parents[2]
        status, _, err = run(tree, "--fail-on-cycle", "--check-layers", str(tree / "src" / "layers.txt"), "--quiet")
        self.assertEqual(status, 0, err)
        # The same tree with one upward include planted in the bottom layer.
        copy = self.root / "copy"
        shutil.copytree(tree / "src", copy / "src",
                        ignore=lambda folder, names: [
                            n for n in names if not (pathlib.Path(folder) / n).is_dir()
                            and pathlib.Path(n).suffix not in module_graph.SUFFIXES and n != "layers.txt"])
        with open(copy / "src" / "db" / "pool.cpp", "a", encoding="utf-8") as pool:
            pool.write('#include "app_lib/local_api/server.h"\n')
        status, _, err = run(copy, "--fail-on-cycle", "--check-layers", str(copy / "src" / "layers.txt"), "--quiet")
        self.assertEqual(status, 1)
        self.assertIn("db (app_shell) -> local_api (surfaces): 1 include lines, src/db/pool.cpp:", err)


if __name__ == "__main__":
    unittest.main()
