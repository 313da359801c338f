"""Module source patching, project methods in a child interpreter, fresh virtual environments,
and per-node run SQL files."""
from __future__ import annotations

import json
import os
import sys

import pytest

from morvalink.cli.project import DBTProject
from morvalink.cli.utils import packages


@pytest.fixture
def patchable(tmp_path, monkeypatch):
    """A module of our own on sys.path, to be patched and restored."""
    src = "VALUE = 'alpha beta'\n"
    path = tmp_path / "tools_patch_target.py"
    path.write_text(src)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), *sys.path]))
    sys.modules.pop("tools_patch_target", None)
    yield path, src
    sys.modules.pop("tools_patch_target", None)


def test_prevent_skipping_table():
    (pairs,) = packages.PREVENT_SKIPPING_ON_ERROR.values()
    assert list(packages.PREVENT_SKIPPING_ON_ERROR) == ["dbt.task.runnable"]
    assert pairs == [(packages.prevent_skipping_on_error_from, packages.prevent_skpping_on_error_to)]
    assert packages.prevent_skpping_on_error_to == (
        "\n            # if runner.node.unique_id in self._skipped_children:\n"
        "            #     cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "            #     runner.do_skip(cause=cause)\n")


def test_fix_imports_applies_pairs_in_order_and_reverses(patchable):
    path, src = patchable
    undo = packages.fix_imports({"tools_patch_target": [("alpha", "gamma"), ("gamma beta", "delta")]})
    assert path.read_text() == "VALUE = 'delta'\n"
    assert undo == {"tools_patch_target": (str(path), src)}
    packages.reverse_fix_imports(undo)
    assert path.read_text() == src
    path.unlink()
    packages.reverse_fix_imports(undo)          # a deleted file is not re-created
    assert not path.exists()


class Project(DBTProject):
    @DBTProject.patch_module_temporarily({"duckdb": {"tools_patch_target": [("alpha", "omega")]}})
    def show(self, n, label="x"):
        import tools_patch_target
        print(tools_patch_target.VALUE, n, label, self.dialect, self.version)
        return "in process"

    @DBTProject.patch_module_temporarily({"duckdb": {"tools_patch_target": [("alpha", "omega")]}})
    def broken(self):
        raise SystemExit(3)


def test_method_runs_in_a_patched_child(patchable, tmp_path, make_project):
    path, src = patchable
    base = make_project(tmp_path)
    proj = Project(base.dbt_root_path, base.dialect, base.version)
    out, err, status = proj.show(2, label="y")
    assert (out, status) == ("omega beta 2 y duckdb 1.8\n", 0), err
    assert path.read_text() == src
    assert proj.broken()[2] == 3 and path.read_text() == src
    other = Project(base.dbt_root_path, base.dialect.__class__("postgres"), base.version)
    assert other.show(1) == "in process"        # no table for the dialect: runs here


def test_compiled_methods_have_no_source_for_a_child(patchable, tmp_path, make_project):
    path, src = patchable
    wrapped = DBTProject.patch_module_temporarily({"duckdb": {"tools_patch_target": [("alpha", "omega")]}})(
        DBTProject.get_profiles_dir)
    with pytest.raises(TypeError, match="no Python source"):
        wrapped(make_project(tmp_path))
    assert path.read_text() == src


def test_create_venv_and_run(tmp_path, monkeypatch):
    from morvalink.cli.utils.venvs import create_venv_and_run
    monkeypatch.chdir(tmp_path)

    def probe(python, *args, **kwargs):
        """Returns what it got."""
        return python, args, kwargs

    wrapped = create_venv_and_run(probe)
    assert wrapped.__name__ == "probe" and wrapped.__doc__ == "Returns what it got."
    python, args, kwargs = wrapped(1, k=2)
    assert (args, kwargs) == ((1,), {"k": 2})
    assert python.startswith("tests/my_venv_") and python.endswith("/bin/python")
    assert (tmp_path / python).exists()
    assert create_venv_and_run(lambda python: None)() is None
    assert len(list((tmp_path / "tests").iterdir())) == 2


def test_generate_run_sql_files(shop, make_project):
    proj = make_project(shop)
    stale = shop / "target" / "run" / "tools_shop" / "models" / "items.sql"
    stale.parent.mkdir(parents=True, exist_ok=True)
    stale.write_text("stale")
    out, err, ok = proj.generate_run_sql_files(["model.tools_shop.items"])
    assert (json.loads(out), err, ok) == ({"model.tools_shop.items": True}, "", True)
    assert "raw_items" in stale.read_text()
    out, err, ok = proj.generate_run_sql_files(["model.tools_shop.nope"], time_limit=1)
    assert (json.loads(out), ok) == ({"model.tools_shop.nope": False}, False)
