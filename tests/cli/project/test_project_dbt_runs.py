"""dbt command lines, in-process runs (dbt 1.5 and later) and child-process runs (before 1.5)."""
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from morvalink.cli.dbt.commands import leaves_results
from morvalink.cli.project import DBTProject

PRE = ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only"]
NEW = ["--no-write-json", "--no-use-colors", "--no-populate-cache"]
# dbt 1.5+ sub-commands that create or replace relations fill the cache of the selected nodes'
# schemas before the first node: one filled as threads ask breaks when a thread lists a schema while
# another renames a relation in it.
SEL = ["--no-write-json", "--no-use-colors", "--cache-selected-only"]
# The switches the `dbt` command gives its command line (its write_json by the sub-command).
AS_DBT_COMMAND = {"as_dbt_command": True}


def project(root, version="1.8", **kw):
    return DBTProject(str(root), "duckdb", version, **kw)


# (versions, command, switches, expected middle part, target-path flag expected)
CASES = [
    ("1.8", ["deps"], {}, NEW + ["deps"], False),
    ("1.4", ["deps"], {}, PRE + ["deps"], False),
    ("1.8", ["debug"], {}, NEW + ["debug"], False),
    ("1.8", ["init"], {}, NEW + ["init"], False),
    ("1.5", ["run"], {}, SEL + ["run"], True),
    ("1.3", ["run"], {}, PRE + ["run"], True),
    ("1.8", ["build", "-s", "state:modified+"], {"write_json": True, "defer": True},
     ["--no-use-colors", "--cache-selected-only", "build", "-s", "state:modified+", "--defer", "--state", "D"], True),
    ("1.4", ["build", "-s", "state:modified+"], {"write_json": True, "defer": True},
     ["--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only", "build", "-s", "state:modified+",
      "--defer", "--state", "D"], True),
    ("1.7", ["docs", "generate", "--no-compile"], {"write_json": True, "dbt_cache": True},
     ["--no-use-colors", "docs", "generate", "--no-compile"], True),
    ("1.4", ["docs", "generate", "--no-compile"], {"write_json": True, "dbt_cache": True},
     ["--no-use-colors", "--no-anonymous-usage-stats", "docs", "generate", "--no-compile"], True),
    # A global option before the sub-command: dbt 1.5+ gets the flag at the end; before 1.5 the
    # target path travels in DBT_TARGET_PATH, since only some sub-commands accept the flag.
    ("1.8", ["--debug", "run"], {}, SEL + ["--debug", "run"], True),
    ("1.4", ["--debug", "run"], {}, PRE + ["--debug", "run"], False),
    # Before 1.5 only run, compile, docs generate, test, seed, parse and build take --target-path.
    *[("1.3", [c], {}, PRE + [c], True) for c in ["compile", "test", "seed", "parse"]],
    *[("1.4", c, {}, PRE + c, False) for c in [["snapshot"], ["ls"], ["run-operation", "m"], ["docs", "serve"],
                                               ["source", "freshness"], ["clean"]]],
    ("1.8", ["snapshot"], {}, SEL + ["snapshot"], True),
    # retry takes --target-path from dbt 1.8 on.
    ("1.6", ["retry"], {}, SEL + ["retry"], False),
    ("1.7", ["retry"], {}, SEL + ["retry"], False),
    ("1.8", ["retry"], {}, SEL + ["retry"], True),
    # deferral applies only to the eligible sub-commands.
    ("1.8", ["seed"], {"defer": True}, SEL + ["seed"], True),
    # The cache flag by sub-command on dbt 1.5+: those that create or replace relations...
    *[(v, [c], {}, SEL + [c], True) for v in ["1.5", "1.8"] for c in ["build", "seed"]],
    ("1.8", ["clone", "--state", "s"], {}, SEL + ["clone", "--state", "s"], True),
    # ...and those that do not.
    *[(v, c, {}, NEW + c, True) for v in ["1.5", "1.8"] for c in [
        ["parse"], ["compile"], ["ls"], ["list"], ["show", "-s", "m"], ["test"], ["docs", "generate"],
        ["run-operation", "m"], ["source", "freshness"]]],
    # A run that asks for dbt's own cache gets no cache flag.
    ("1.8", ["run"], {"dbt_cache": True}, ["--no-write-json", "--no-use-colors", "run"], True),
    # The sub-command after dbt's global options, some of which take a value.
    ("1.8", ["--log-level", "debug", "run"], {}, SEL + ["--log-level", "debug", "run"], True),
    ("1.8", ["--log-level", "debug", "debug"], {}, NEW + ["--log-level", "debug", "debug"], True),
    ("1.8", ["--log-level=debug", "debug"], {}, NEW + ["--log-level=debug", "debug"], True),
    ("1.8", ["-t", "dev", "--debug", "build"], {}, SEL + ["-t", "dev", "--debug", "build"], True),
    ("1.8", ["--debug", "test"], {}, NEW + ["--debug", "test"], True),
    ("1.8", ["--debug"], {}, NEW + ["--debug"], True),
    # The `dbt` command lets dbt write its JSON artifacts for the sub-commands whose results dbt's
    # later commands read (retry, result: and source_status: selectors), and for no other.
    *[(v, c, AS_DBT_COMMAND, SEL[1:] + c, True) for v in ["1.5", "1.8"] for c in [
        ["run"], ["build"], ["seed"], ["snapshot"], ["clone", "--state", "s"]]],
    *[(v, c, AS_DBT_COMMAND, NEW[1:] + c, True) for v in ["1.5", "1.8"] for c in [
        ["test"], ["compile", "-s", "m"], ["run-operation", "m"], ["docs", "generate"], ["source", "freshness"]]],
    *[(v, ["retry"], AS_DBT_COMMAND, SEL[1:] + ["retry"], v == "1.8") for v in ["1.6", "1.8"]],
    *[(v, c, AS_DBT_COMMAND, NEW + c, c[0] not in ("deps", "debug")) for v in ["1.5", "1.8"] for c in [
        ["parse"], ["ls"], ["list"], ["show", "-s", "m"], ["deps"], ["debug"], ["docs", "serve"], ["source"],
        ["clean"]]],
    ("1.8", ["--log-level", "debug", "run"], AS_DBT_COMMAND, SEL[1:] + ["--log-level", "debug", "run"], True),
    ("1.8", ["--log-level", "debug", "debug"], AS_DBT_COMMAND, NEW + ["--log-level", "debug", "debug"], True),
    *[("1.4", c, AS_DBT_COMMAND, PRE[1:] + c, True) for c in [
        ["run"], ["build"], ["seed"], ["test"], ["compile"], ["docs", "generate"]]],
    *[("1.4", c, AS_DBT_COMMAND, PRE[1:] + c, False) for c in [
        ["snapshot"], ["run-operation", "m"], ["source", "freshness"], ["source", "snapshot-freshness"]]],
    *[("1.4", c, AS_DBT_COMMAND, PRE + c, c == ["parse"]) for c in [["parse"], ["ls"], ["deps"], ["docs", "serve"]]],
    # The caller's own form of one of our global flags is taken in place of ours, before or after
    # the sub-command (dbt refuses an option given both before and after it).
    ("1.8", ["run", "--no-write-json"], AS_DBT_COMMAND, ["--no-use-colors", "--cache-selected-only", "run",
                                                         "--no-write-json"], True),
    ("1.8", ["parse", "--write-json"], {}, ["--no-use-colors", "--no-populate-cache", "parse", "--write-json"], True),
    ("1.8", ["--write-json", "ls"], {}, ["--no-use-colors", "--no-populate-cache", "--write-json", "ls"], True),
    ("1.8", ["run", "--no-cache-selected-only"], {}, ["--no-write-json", "--no-use-colors", "run",
                                                      "--no-cache-selected-only"], True),
    ("1.8", ["test", "--populate-cache"], {}, ["--no-write-json", "--no-use-colors", "test", "--populate-cache"],
     True),
    ("1.4", ["--no-write-json", "run"], AS_DBT_COMMAND, PRE[1:] + ["--no-write-json", "run"], False),
]


@pytest.mark.parametrize("version,command,switches,middle,flag", CASES)
def test_argument_list(tmp_path, version, command, switches, middle, flag):
    p = project(tmp_path, version, target_path="T", deferral_target_path="D")
    expected = [a.replace("D", p.deferral_target_path) if a == "D" else a for a in middle]
    if flag:
        expected += ["--target-path", p.target_path]
    if switches == AS_DBT_COMMAND:
        switches = {"write_json": leaves_results(command)}
    assert p.generate_run_dbt_command(command, **switches) == expected


def test_cli_args_follow_the_command_and_precede_deferral(tmp_path):
    p = project(tmp_path, deferral_target_path="D")
    base = p.generate_run_dbt_command(["run"])
    assert base == p.generate_run_dbt_command(["run"], cli_args=[]) == p.generate_run_dbt_command(["run"], None)
    assert p.generate_run_dbt_command(["run"], ["-s", "m"], True, True, True) == [
        "--no-use-colors", "run", "-s", "m", "--defer", "--state", p.deferral_target_path,
        "--target-path", p.target_path]


def test_deferral_errors(tmp_path):
    p = project(tmp_path)
    assert p.generate_run_dbt_command(["deps"], defer=True)[-1] == "deps"
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        p.run_dbt_command(["run"], defer=True)


def test_empty_command_is_an_error(tmp_path):
    with pytest.raises(ValueError):
        project(tmp_path).generate_run_dbt_command([])


# ---- in process (dbt 1.8) ---------------------------------------------------------------------


def test_run_in_process_restores_streams_and_directory(project_copy, tmp_path, capsys):
    root = project_copy("proj_shop")
    p = project(root)
    cwd, out, err = os.getcwd(), sys.stdout, sys.stderr
    stdout, stderr, ok = p.run_dbt_command(["run", "-s", "customers"])
    assert ok is True and stderr == ""
    assert "Completed successfully" in stdout and "customers" in stdout
    assert (os.getcwd(), sys.stdout, sys.stderr) == (cwd, out, err)
    assert capsys.readouterr().out == ""  # dbt's lines went into the outcome, not to the terminal


def test_runner_failure_says_why_on_standard_error(project_copy):
    root = project_copy("proj_shop")
    (root / "models" / "broken.sql").write_text("select {% if true %} 1")
    p = project(root)
    stdout, stderr, ok = p.run_dbt_command(["compile", "-s", "customers"])
    assert ok is False and "Compilation Error" in stderr and "broken" in stderr
    parsed = p.dbt_parse()
    assert parsed[2] is False and "broken" in parsed[1]
    assert not hasattr(p, "manifest_obj")  # a failed parse stores no manifest


def test_parse_keeps_manifest_object_and_failed_parse_keeps_the_earlier_one(project_copy):
    root = project_copy("proj_shop")
    p = project(root)
    stdout, stderr, ok = p.dbt_parse()
    assert ok is True and stderr == "" and (root / "target" / "manifest.json").exists()
    first = p.manifest_obj
    assert "model.shop.customers" in first.nodes
    (root / "models" / "broken.sql").write_text("select {% if true %} 1")
    assert p.dbt_parse()[2] is False and p.manifest_obj is first
    # A run from the kept manifest does not parse the project again: the broken model is not seen.
    stdout, stderr, ok = p.run_dbt_command(["ls", "-s", "customers"], use_manifest_obj=True)
    assert ok is True and "shop.customers" in stdout


def test_command_without_the_flag_gets_target_path_from_environment(project_copy, tmp_path):
    """A sub-command that cannot take --target-path on the project's dbt still writes into the
    project's target directory, through DBT_TARGET_PATH for the length of the run."""
    root = project_copy("proj_shop")
    p = project(root, target_path=str(tmp_path / "elsewhere"))
    args = ["--no-use-colors", "compile", "-s", "customers"]
    stdout, stderr, ok, result = p.dbt_runner(args)
    assert ok is True
    assert (tmp_path / "elsewhere" / "compiled" / "shop" / "models" / "customers.sql").exists()
    assert "DBT_TARGET_PATH" not in os.environ


def test_docs_generate_does_not_compile_unless_asked(project_copy, tmp_path):
    root = project_copy("proj_shop")
    p = project(root, target_path=str(tmp_path / "t"))
    # On DuckDB, dbt reports a catalog failure when nothing was compiled; the catalog is written all the same.
    stdout, stderr, ok = p.dbt_docs_generate()
    assert (tmp_path / "t" / "catalog.json").exists() and "Catalog written" in stdout
    assert not (tmp_path / "t" / "compiled").exists()
    assert p.dbt_docs_generate(compile=True)[2] is True
    assert (tmp_path / "t" / "compiled" / "shop" / "models" / "customers.sql").exists()


def test_missing_runner_is_reported(tmp_path):
    """With a dbt library that has no programmatic runner, runs fail with a fixed message and leave the
    working directory and standard output as they were, also where dbt's options stand before the
    sub-command (which dbt's runner module tells apart from their values)."""
    fake = tmp_path / "fake"
    (fake / "dbt" / "cli").mkdir(parents=True)
    (fake / "dbt" / "__init__.py").write_text("")
    (fake / "dbt" / "cli" / "__init__.py").write_text("")
    (fake / "dbt" / "cli" / "main.py").write_text("")
    (tmp_path / "p").mkdir()
    script = textwrap.dedent(f"""
        import os, sys
        from morvalink.cli.project import DBTProject
        p = DBTProject({str(tmp_path / 'p')!r}, "duckdb", "1.8")
        out, cwd = sys.stdout, os.getcwd()
        for words in (["run"], ["--log-level", "debug", "run"]):
            try:
                p.run_dbt_command(words)
            except Exception as e:
                print(type(e).__name__, e, sys.stdout is out, os.getcwd() == cwd)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert proc.stdout == "Exception dbt 1.5 runner not installed True True\n" * 2, proc.stderr


# ---- child process (before 1.5) ---------------------------------------------------------------


def fake_dbt(bin_dir, body):
    """A stand-in `dbt` program: a shell script with the given body."""
    bin_dir.mkdir(exist_ok=True)
    path = bin_dir / "dbt"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)


@pytest.mark.parametrize("body,ok", [
    ("echo fine; exit 0", True),
    ("echo 'Compilation Error in model x'; exit 0", False),  # a banner fails even with status 0
    ("echo warn >&2; exit 0", False),  # anything on standard error fails
    ("echo 'Done. PASS=1 ERROR=1'; exit 1", False),  # a failing test prints no banner
])
def test_child_process_success_flag(tmp_path, monkeypatch, body, ok):
    fake_dbt(tmp_path / "bin", body)
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    (tmp_path / "p").mkdir()
    assert project(tmp_path / "p", "1.4").run_dbt_command(["run"])[2] is ok


def test_child_process_arguments_directory_and_environment(tmp_path, monkeypatch):
    fake_dbt(tmp_path / "bin", 'echo "$(pwd)|$DBT_TARGET_PATH|$*"')
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    root = tmp_path / "p"
    root.mkdir()
    p = project(root, "1.4", target_path=str(tmp_path / "t"))
    out, err, ok = p.run_dbt_command(["run", "-s", "m"])
    assert out == f"{root}||{' '.join(PRE)} run -s m --target-path {tmp_path / 't'}\n" and ok is True
    out, err, ok = p.run_dbt_command(["snapshot"])
    assert out == f"{root}|{tmp_path / 't'}|{' '.join(PRE)} snapshot\n"
    out, err, ok = p.run_dbt_command(["deps"])
    assert out == f"{root}||{' '.join(PRE)} deps\n"


def test_child_process_program_missing(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    (tmp_path / "p").mkdir()
    cwd = os.getcwd()
    with pytest.raises(FileNotFoundError):
        project(tmp_path / "p", "1.4").run_dbt_command(["run"])
    assert os.getcwd() == cwd


def test_real_dbt_1_4_in_a_child_process(dbt14_path, tmp_path):
    """dbt-core 1.4 with dbt-duckdb 1.4: parse, run, a failing test and a command that takes its target
    path from the environment."""
    import shutil
    from pathlib import Path
    src = Path(__file__).resolve().parents[2] / "fixtures" / "proj_shop"
    root = tmp_path / "shop"
    shutil.copytree(src, root)
    p = project(root, "1.4", target_path=str(tmp_path / "t"))
    stdout, stderr, ok = p.dbt_parse()
    assert ok is True and (tmp_path / "t" / "manifest.json").exists(), stdout + stderr
    assert not hasattr(p, "manifest_obj")
    p.mount_manifest()
    assert "model.shop.customers" in p.manifest["nodes"]
    assert p.run_dbt_command(["seed"])[2] is True
    stdout, stderr, ok = p.run_dbt_command(["run"])
    assert ok is True and "Completed successfully" in stdout
    (root / "tests").mkdir()
    (root / "tests" / "has_rows.sql").write_text("select * from {{ ref('customers') }}")
    stdout, stderr, ok = p.run_dbt_command(["test"])
    assert ok is False and stderr == "" and "ERROR=1" in stdout
    (tmp_path / "t" / "partial_parse.msgpack").unlink()
    stdout, stderr, ok = p.run_dbt_command(["ls"])
    assert ok is True and (tmp_path / "t" / "partial_parse.msgpack").exists()
    out, err, ok = p.dbt_compile(["model.shop.customers"])
    assert ok is True and (tmp_path / "t" / "compiled" / "shop" / "models" / "customers.sql").exists()
