"""Building a DBTProject: its fields, version flags, paths from the project file and environment."""
import dataclasses
import io
import os
import pickle

import pytest

from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
from morvalink.cli.project import DBTArgs, DBTProject, yaml


def project(root, version="1.8", **kw):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion(version), **kw)


@pytest.mark.parametrize("version,flags", [
    ("1.3", (False, False)), ("1.4", (False, False)), ("1.5", (True, False)),
    ("1.6", (True, True)), ("1.7", (True, True)), ("1.8", (True, True)),
])
def test_version_flags(write_project, version, flags):
    p = project(write_project(), version)
    assert (p.dbt1_5, p.dbt1_6) == flags
    assert p.version == version and p.dialect == "duckdb" and p.max_threads == DBTProject.max_threads == 4


@pytest.mark.parametrize("version", ["1..5", "x.5", "1.", ""])
def test_bad_version_text_fails_before_files_are_read(tmp_path, version):
    (tmp_path / "dbt_project.yml").write_text("a: [unclosed")  # would fail to parse if read
    with pytest.raises(ValueError):
        DBTProject(str(tmp_path), "duckdb", version)


def test_fields_come_into_being_in_order(write_project, tmp_path):
    root = write_project("name: p\n", manifest={"nodes": {}}, catalog={"nodes": {}})
    p = project(root, target_path=str(root / "target"), deferral_target_path="state", manifest_req=True,
                catalog_req=True, unknown_keyword="ignored")
    assert list(vars(p)) == [
        "dbt_root_path", "dialect", "version", "dbt1_5", "dbt1_6", "target_path", "dbt_project_yml",
        "manifest_path", "catalog_path", "compiled_sql_path", "run_sql_path", "run_results_path", "macro_path",
        "deferral_target_path", "manifest", "catalog"]
    assert p.deferral_target_path == os.path.join(os.getcwd(), "state")
    assert p.manifest == {"nodes": {}} and p.catalog == {"nodes": {}}


def test_relative_target_path_is_taken_from_working_directory(write_project, tmp_path, monkeypatch):
    root = write_project()
    work = tmp_path / "w"
    work.mkdir()
    monkeypatch.chdir(work)
    p = project(root, target_path="out")
    assert p.target_path == str(work / "out")
    assert p.manifest_path == str(work / "out" / "manifest.json")


@pytest.mark.parametrize("given", [None, ""])
def test_empty_paths_count_as_not_given(write_project, given):
    root = write_project()
    p = project(root, target_path=given, deferral_target_path=given)
    assert p.target_path == str(root / "target") and not hasattr(p, "deferral_target_path")
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        p.generate_run_dbt_command(["run"], defer=True)


def test_missing_root_is_named_absolute_after_home_expansion(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(Exception) as err:
        project("~/proj")
    assert str(err.value) == f"Project path do not exist: {tmp_path}/proj"
    assert type(err.value) is Exception


def test_missing_root_with_manifest_request_fails_in_the_load_first(tmp_path):
    # The load runs dbt parse in a directory that does not exist: the working-directory change fails.
    with pytest.raises(FileNotFoundError):
        project(tmp_path / "nowhere", manifest_req=True)


def test_paths_without_project_file(write_project):
    root = write_project()
    p = project(root)
    assert p.dbt_project_yml is None
    assert (p.target_path, p.macro_path) == (str(root / "target"), str(root / "macros"))
    assert (p.compiled_sql_path, p.run_sql_path, p.catalog_path, p.run_results_path) == (
        str(root / "target" / "compiled"), str(root / "target" / "run"), str(root / "target" / "catalog.json"),
        str(root / "target" / "run_results.json"))
    assert p.get_packages_path() == str(root / "dbt_packages") == p.packages_path


@pytest.mark.parametrize("env,expected", [("build", "{root}/build"), ("/abs/t", "/abs/t"), ("", "{root}/")])
def test_target_path_from_environment(write_project, monkeypatch, env, expected):
    root = write_project("target-path: out\n")
    monkeypatch.setenv("DBT_TARGET_PATH", env)
    assert project(root, "1.5").target_path == expected.format(root=root)


def test_given_target_path_wins_over_environment_and_project_file(write_project, monkeypatch, tmp_path):
    root = write_project("target-path: out\n")
    monkeypatch.setenv("DBT_TARGET_PATH", "build")
    assert project(root, "1.5", target_path=str(tmp_path / "t")).target_path == str(tmp_path / "t")


@pytest.mark.parametrize("version,folder", [("1.3", "out"), ("1.6", "out"), ("1.7", "target"), ("1.8", "target")])
def test_target_path_from_project_file_until_1_6(write_project, version, folder):
    root = write_project("target-path: out\npackages-install-path: pk\n")
    p = project(root, version)
    assert p.target_path == str(root / folder)
    assert p.get_packages_path() == str(root / "pk")


@pytest.mark.parametrize("paths,expected", [
    ("[macros_a, macros]", "macros"), ("[macros_a, macros_b]", "macros_a"), ("[macros/]", "macros/"),
    ("[]", "macros"),
])
def test_macro_path(write_project, paths, expected):
    root = write_project(f"macro-paths: {paths}\n")
    assert project(root).macro_path == f"{root}/{expected}"


def test_empty_project_file_gives_every_default(write_project):
    root = write_project("")
    p = project(root, "1.3")
    assert p.dbt_project_yml is None
    assert (p.target_path, p.macro_path) == (str(root / "target"), str(root / "macros"))


def test_project_file_keeps_layout(write_project):
    root = write_project("# top\nname: p   # the name\nprofile: shop\nmodels:\n  p:\n    +materialized: view\n")
    p = project(root)
    assert list(p.dbt_project_yml) == ["name", "profile", "models"]
    out = io.StringIO()
    yaml.dump({"a": {"b": [1, {"c": 2}]}}, out)
    assert out.getvalue() == "a:\n  b:\n    - 1\n    - c: 2\n"
    buf = io.StringIO()
    yaml.dump(p.dbt_project_yml, buf)
    assert "# the name" in buf.getvalue() and buf.getvalue().startswith("# top")


def test_malformed_project_file_propagates(write_project):
    root = write_project("a: [unclosed\n")
    with pytest.raises(Exception) as err:
        project(root)
    assert "yaml" in type(err.value).__module__


def test_project_copies_pickle_without_connection(write_project):
    p = project(write_project("name: p\n"))
    p.connection = object()
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is DBTProject and not hasattr(q, "connection")
    assert vars(q) == {k: v for k, v in vars(p).items() if k != "connection"}


def test_dbt_args_record():
    a, b = DBTArgs("prof", "proj"), DBTArgs(profiles_dir="prof", project_dir="proj")
    assert a == b and a.vars == {} and a.vars is not b.vars
    assert [f.name for f in dataclasses.fields(DBTArgs)] == [
        "profiles_dir", "project_dir", "profile", "target", "vars", "threads"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.target = "x"
    c = DBTArgs("prof", "proj", vars={"k": {"n": 1}}, threads=2)
    ns = c.to_namespace()
    assert (ns.profiles_dir, ns.project_dir, ns.profile, ns.target, ns.threads) == ("prof", "proj", None, None, 2)
    assert ns.vars == {"k": {"n": 1}} and ns.vars is not c.vars and ns.vars["k"] is not c.vars["k"]
    assert pickle.loads(pickle.dumps(c)) == c
