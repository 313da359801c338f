"""The project transition: the main branch's artifacts and the working copy paired for slim CI."""
from __future__ import annotations

import json
import shutil

import pytest

from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
from morvalink.cli.project import DBTProject
from morvalink.cli.transition import DBTTransition

from cli.ci.conftest import built_slim, copies, slim  # noqa: F401  (fixtures)


def create(**kw):
    base = dict(dialect=DBTDialect("duckdb"), version=DBTVersion("1.8"), deps=False)
    base.update(kw)
    return DBTTransition.create_for_ci(**base)


@pytest.fixture
def artifacts(slim, tmp_path, monkeypatch):
    """A working directory holding nothing but artifacts/root/target (the main manifest) and the
    pull-request copy."""
    main, pr = slim
    work = tmp_path / "cwd"
    shutil.copytree(main / "target", work / "artifacts" / "root" / "target")
    monkeypatch.chdir(work)
    return work, pr


@pytest.mark.parametrize("given,root", [
    ("artifacts/root/target", "artifacts/root"),
    ("artifacts/root/target/", "artifacts/root/target"),     # a trailing separator: the directory itself
])
def test_create_for_ci_pairs_the_two_projects(artifacts, given, root):
    work, pr = artifacts
    t = create(project_dir=str(pr), target_dir=str(pr / "target"), artifacts_dir_main=given)
    assert isinstance(t.before, DBTProject) and isinstance(t.after, DBTProject) and t.defer is True
    assert t.before.dbt_root_path == str(work / root)
    assert t.before.target_path == str(work / "artifacts/root/target")
    assert t.before.manifest["metadata"]["dbt_version"].startswith("1.8")   # read from disk, no dbt run
    assert t.after.deferral_target_path == t.before.target_path
    assert not hasattr(t.after, "run_results")
    assert not (pr / "target").exists()
    assert DBTTransition.__annotations__ == {"before": DBTProject, "after": DBTProject, "defer": bool}


def test_without_deferral_nothing_is_loaded_but_results_are_seeded(artifacts, slim, tmp_path):
    work, pr = artifacts
    last = tmp_path / "last"
    last.mkdir()
    seeded = {"results": [{"status": "error"}], "elapsed_time": 1.0}
    (last / "run_results.json").write_text(json.dumps(seeded))
    t = create(project_dir=str(pr), target_dir=str(pr / "target"), artifacts_dir_main="artifacts/root/target",
               defer=False, artifacts_dir_last_run=str(last))
    assert t.defer is False and not hasattr(t.before, "manifest")
    assert not hasattr(t.after, "deferral_target_path")
    assert t.after.run_results == seeded
    # The working copy had no target directory: it is made for the seeded results.
    assert json.loads((pr / "target" / "run_results.json").read_text()) == seeded


def test_empty_last_run_is_absent_and_a_missing_file_fails(artifacts, tmp_path):
    work, pr = artifacts
    kw = dict(project_dir=str(pr), target_dir=str(pr / "target"), artifacts_dir_main="artifacts/root/target")
    assert not hasattr(create(artifacts_dir_last_run="", **kw).after, "run_results")
    with pytest.raises(FileNotFoundError):
        create(artifacts_dir_last_run=str(tmp_path), **kw)


def test_bare_artifacts_name_and_missing_roots(artifacts, monkeypatch):
    work, pr = artifacts
    monkeypatch.chdir(work / "artifacts" / "root")
    t = create(project_dir=str(pr), target_dir=str(pr / "target"), artifacts_dir_main="target")
    assert t.before.dbt_root_path == str(work / "artifacts" / "root")      # the working directory
    with pytest.raises(Exception, match="^Project path do not exist: " + str(work / "nowhere")):
        create(project_dir=str(pr), target_dir=str(pr / "target"), artifacts_dir_main=str(work / "nowhere" / "target"))


def test_missing_main_manifest_is_parsed_without_deps(slim):
    main, pr = slim
    shutil.rmtree(main / "target")
    t = create(project_dir=str(pr), target_dir=str(pr / "target"), artifacts_dir_main=str(main / "target"))
    assert "model.slim_shop.customer_orders" in t.before.manifest["nodes"]
    assert (main / "target" / "manifest.json").is_file()
    assert not (main / "dbt_packages").exists()
