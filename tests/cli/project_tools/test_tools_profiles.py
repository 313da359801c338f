"""profiles.yml as dbt finds it, the warehouse connection, and the temporary overrides."""
from __future__ import annotations

import os
from pathlib import Path

import pytest

from morvalink.cli.project import DBTProject

PROFILE = """\
# comment kept
p:
  target: dev   # default target
  outputs:
    dev:
      type: postgres
      schema: analytics
      database: warehouse
    prod:
      type: postgres
      schema: prod_schema
      project: gcp_project
      database: other
"""


@pytest.fixture
def small(tmp_path, clean_env):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "dbt_project.yml").write_text("name: p\nprofile: p\n")
    (root / "profiles.yml").write_text(PROFILE)
    return root


def test_profiles_dir_as_dbt_finds_it(small, tmp_path, clean_env, monkeypatch, make_project):
    proj = make_project(small)
    assert proj.get_profiles_dir() == str(small)
    (small / "conf").mkdir()
    monkeypatch.setenv("DBT_PROFILES_DIR", "conf")            # relative: against the project root
    assert proj.get_profiles_dir() == str(small / "conf")
    monkeypatch.setenv("DBT_PROFILES_DIR", "~/elsewhere")      # home expanded
    assert proj.get_profiles_dir() == str(clean_env / "elsewhere")
    monkeypatch.setenv("DBT_PROFILES_DIR", "")                 # empty counts as unset
    assert proj.get_profiles_dir() == str(small)
    monkeypatch.delenv("DBT_PROFILES_DIR")
    (small / "profiles.yml").unlink()
    with pytest.raises(Exception, match="Could not find profiles.yml file"):
        proj.get_profiles_dir()
    (clean_env / ".dbt").mkdir()
    (clean_env / ".dbt" / "profiles.yml").write_text(PROFILE)
    assert proj.get_profiles_dir() == str(clean_env / ".dbt")


@pytest.mark.parametrize("version,env,expected", [
    ("1.8", {}, "analytics"),
    ("1.8", {"DBT_TARGET": "prod"}, "prod_schema"),
    ("1.4", {"DBT_TARGET": "prod"}, "analytics"),   # dbt before 1.5 does not read DBT_TARGET
])
def test_active_target(small, make_project, monkeypatch, version, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    doc, target = make_project(small, "postgres", version).get_profile_target()
    assert target["schema"] == expected
    target["schema"] = "changed"
    assert "changed" in [o["schema"] for o in doc["p"]["outputs"].values()]


def test_get_db(small, make_project, monkeypatch):
    proj = make_project(small, "postgres")
    proj.get_db()
    assert proj.db == "warehouse"
    monkeypatch.setenv("DBT_TARGET", "prod")
    proj.get_db()
    assert proj.db == "warehouse"               # kept until read again
    proj.get_db(force_read=True)
    assert proj.db == "gcp_project"             # "project" wins over "database"


def build_step(proj, ci_schema="pr_42"):
    _, target = proj.get_profile_target()
    return target.get("schema"), target.get("dataset"), (proj.dbt_root_path, ci_schema)


def test_schema_override_edits_the_target_and_restores_bytes(small, make_project, monkeypatch):
    raw = (small / "profiles.yml").read_bytes()
    wrapped = DBTProject.set_schema_temporarily("ci_schema")(build_step)
    assert wrapped.__name__ == "build_step" and wrapped.__wrapped__ is build_step
    proj = make_project(small, "postgres")
    assert wrapped(proj) == ("pr_42", None, (str(small), "pr_42"))
    assert (small / "profiles.yml").read_bytes() == raw
    monkeypatch.setenv("DBT_TARGET", "prod")    # the target dbt will use is the one edited
    assert wrapped(proj, ci_schema="other")[0] == "other"
    assert (small / "profiles.yml").read_bytes() == raw


def test_interrupted_override_leaves_profiles_byte_for_byte(small, make_project):
    raw = (small / "profiles.yml").read_bytes()

    seen = []

    @DBTProject.set_schema_temporarily("ci_schema")
    def failing(proj, ci_schema="pr_1"):
        private = proj.get_profiles_dir()
        seen.append(private)
        assert b"pr_1" in (Path(private) / "profiles.yml").read_bytes()
        assert (small / "profiles.yml").read_bytes() == raw
        raise RuntimeError("build broke")

    with pytest.raises(RuntimeError, match="build broke"):
        failing(make_project(small, "postgres"))
    assert (small / "profiles.yml").read_bytes() == raw
    assert not [p for p in small.iterdir() if p.name.startswith(".profiles.yml")]
    assert not os.path.exists(seen[0])


def test_missing_schema_argument(small, make_project):
    wrapped = DBTProject.set_schema_temporarily("ci_schema")(build_step)
    with pytest.raises(ValueError, match="^ci_schema argument is required$"):
        wrapped(make_project(small, "postgres"), ci_schema=None)
    assert (small / "profiles.yml").read_text() == PROFILE


@pytest.mark.parametrize("target,expected", [
    ({"dataset": "d", "schema": "s"}, {"dataset": "X", "schema": "s"}),
    ({"schema": "s"}, {"schema": "X"}),
    ({"type": "bigquery"}, {"type": "bigquery"}),
])
def test_bigquery_rules(tmp_path, clean_env, make_project, target, expected):
    import yaml
    root = tmp_path / "bq"
    root.mkdir()
    (root / "dbt_project.yml").write_text("name: p\nprofile: p\n")
    (root / "profiles.yml").write_text(yaml.safe_dump({"p": {"target": "dev", "outputs": {"dev": target}}}))
    seen = DBTProject.set_schema_temporarily("s")(lambda proj, s: dict(proj.get_profile_target()[1]))
    assert seen(make_project(root, "bigquery"), "X") == expected


def test_patch_profile_on_a_subclass_method(small, make_project):
    class Project(DBTProject):
        @DBTProject.patch_profile_temporarily({"postgres": {"threads": {"value": 8, "add_if_missing": True}}})
        def threads(self):
            return self.get_profile_target()[1]["threads"]

    proj = Project(str(small), make_project(small).dialect.__class__("postgres"),
                   make_project(small).version)
    assert proj.threads() == 8
    assert (small / "profiles.yml").read_text() == PROFILE


def test_get_dbt_connection_on_duckdb(shop, make_project, monkeypatch):
    monkeypatch.chdir(shop)     # dbt-duckdb opens a relative database path from the working directory
    proj = make_project(shop)
    proj.get_dbt_connection()
    first = proj.connection
    assert len(first.name) == 100 and first.name.isalpha() and first.name.isascii()
    proj.get_dbt_connection()
    assert proj.connection is not first and proj.connection.name != first.name
    assert proj.connection.handle.cursor().execute("select count(*) from main.items").fetchone() == (2,)


# ---- the override works on a private copy: the user's profiles.yml is only ever read --------------

def test_override_runs_on_a_private_copy(small, make_project, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    user = small / "profiles.yml"
    raw = user.read_bytes()
    user.chmod(0o444)                                   # a read-only profiles.yml is fine: never written
    small.chmod(0o555)
    try:
        proj = make_project(small, "postgres")
        seen = {}

        @DBTProject.set_schema_temporarily("ci_schema")
        def outer(proj, ci_schema):
            seen["outer"] = proj.get_profiles_dir()
            seen["outer_target"] = dict(proj.get_profile_target()[1])
            seen["args"] = proj.generate_run_dbt_command(["build"])
            inner(proj, ci_schema="pr_inner")
            seen["after_inner"] = proj.get_profiles_dir()
            return "done"

        @DBTProject.set_schema_temporarily("ci_schema")
        def inner(proj, ci_schema):
            seen["inner"] = proj.get_profiles_dir()
            seen["inner_target"] = dict(proj.get_profile_target()[1])

        assert outer(proj, ci_schema="pr_outer") == "done"
    finally:
        small.chmod(0o755)
        user.chmod(0o644)
    assert user.read_bytes() == raw
    outer_dir = Path(seen["outer"])
    assert outer_dir.parent == tmp_path / "tmp" and outer_dir.name.startswith("morvalink-profiles-")
    assert seen["outer_target"]["schema"] == "pr_outer" and seen["inner_target"]["schema"] == "pr_inner"
    assert seen["inner_target"]["database"] == "warehouse"         # the rest of the target is kept
    assert seen["inner"] != seen["outer"] and seen["after_inner"] == seen["outer"]
    assert seen["args"][-2:] == ["--profiles-dir", seen["outer"]]   # handed to that dbt run
    assert not os.listdir(tmp_path / "tmp")                         # private copies removed
    assert proj.get_profiles_dir() == str(small)
    assert "--profiles-dir" not in proj.generate_run_dbt_command(["build"])


def test_private_copy_keeps_comments_and_is_private(small, make_project):
    modes = {}

    @DBTProject.set_schema_temporarily("ci_schema")
    def look(proj, ci_schema):
        private = Path(proj.get_profiles_dir())
        modes["dir"] = private.stat().st_mode & 0o777
        modes["file"] = (private / "profiles.yml").stat().st_mode & 0o777
        return (private / "profiles.yml").read_text()

    text = look(make_project(small, "postgres"), ci_schema="pr_7")
    assert modes == {"dir": 0o700, "file": 0o600}
    assert text == PROFILE.replace("schema: analytics", "schema: pr_7")


SIGNAL_CHILD = """
import sys, time
from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
from morvalink.cli.project import DBTProject

@DBTProject.set_schema_temporarily("ci_schema")
def step(proj, ci_schema):
    print(proj.get_profiles_dir(), flush=True)
    time.sleep(120)

step(DBTProject(sys.argv[1], DBTDialect("postgres"), DBTVersion("1.8")), ci_schema=sys.argv[2])
"""


@pytest.mark.parametrize("signame,removed", [("SIGTERM", True), ("SIGHUP", True), ("SIGQUIT", True),
                                             ("SIGKILL", False)])
def test_signals_leave_the_user_file_byte_identical(small, signame, removed, tmp_path):
    import signal
    import subprocess
    import sys
    user = small / "profiles.yml"
    raw = user.read_bytes()
    env = dict(os.environ, TMPDIR=str(tmp_path))
    # Two overlapping overrides on the same profiles.yml, from two processes.
    procs = [subprocess.Popen([sys.executable, "-c", SIGNAL_CHILD, str(small), f"pr_{n}"], env=env,
                              stdout=subprocess.PIPE, text=True) for n in (1, 2)]
    try:
        dirs = [Path(p.stdout.readline().strip()) for p in procs]
        for n, d in zip((1, 2), dirs):
            assert f"schema: pr_{n}" in (d / "profiles.yml").read_text()
        assert user.read_bytes() == raw
        sig = getattr(signal, signame)
        for p in procs:
            p.send_signal(sig)
            assert p.wait(timeout=30) == -sig                  # still ends by that signal
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    assert user.read_bytes() == raw
    assert all(d.exists() != removed for d in dirs)


def test_update_profile_keeps_the_mode_of_profiles_and_makes_a_new_one_private(small, make_project, monkeypatch):
    proj = make_project(small, "postgres")
    doc, _ = proj.get_profile_target()
    (small / "profiles.yml").chmod(0o644)
    proj.update_profile(doc)
    assert (small / "profiles.yml").stat().st_mode & 0o777 == 0o644
    assert (small / "profiles.yml").read_text() == PROFILE
    (small / "conf").mkdir()
    monkeypatch.setenv("DBT_PROFILES_DIR", "conf")
    proj.update_profile(doc)
    assert (small / "conf" / "profiles.yml").stat().st_mode & 0o777 == 0o600
    assert sorted(p.name for p in small.iterdir()) == ["conf", "dbt_project.yml", "profiles.yml"]
