"""The package as users and the import system see it."""
import json
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import VERSION_LINE, run_cli

import morvalink

TABLE = Path(__file__).resolve().parent.parent / "src" / "morvalink" / "modules.def"
MODULES = [line.split('"')[1] for line in TABLE.read_text().splitlines()
           if line.startswith(("MODULE(", "PACKAGE("))]
HEAVY = ("dbt", "sqlglot", "pandas", "google", "github", "posthog")


def test_version_flag():
    proc = run_cli("--version")
    assert (proc.returncode, proc.stdout) == (0, VERSION_LINE)


@pytest.mark.parametrize("args", [[], ["no-such-command"], ["--no-version"]])
def test_malformed_command_line_is_usage_error(args):
    proc = run_cli(*args)
    assert proc.returncode == 2 and proc.stdout == ""


def test_package_directory_holds_only_the_extension():
    files = sorted(p.name for p in Path(morvalink.__file__).parent.iterdir() if p.name != "__pycache__")
    assert len(files) == 1 and files[0].startswith("__init__.") and files[0].endswith(".so"), files


def test_every_module_imports_in_a_fresh_interpreter():
    code = (
        "import importlib, json, sys\n"
        f"names = {MODULES!r}\n"
        "out = {}\n"
        "for n in names:\n"
        "    m = importlib.import_module(n)\n"
        "    out[n] = [m.__spec__.name, hasattr(m, '__path__')]\n"
        "print(json.dumps(out))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    for name in MODULES:
        assert out[name][0] == name


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        __import__("morvalink.cli.no_such_module")


def test_main_module_loads_no_heavy_library():
    code = ("import sys, morvalink.cli.main\n"
            f"print([m for m in sys.modules if m.split('.')[0] in {HEAVY!r}])")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"


def test_module_run_as_main_runs_the_app():
    proc = subprocess.run([sys.executable, "-m", "morvalink.cli.main", "--version"],
                          capture_output=True, text=True)
    assert proc.stdout == VERSION_LINE


def _in_child(value, record):
    import importlib
    from morvalink.cli.dbt.dialect import DBTDialect
    specs = [importlib.import_module(n).__spec__.name for n in MODULES]
    return DBTDialect(value), record, specs


def test_modules_records_and_enums_cross_a_spawned_process():
    import multiprocessing as mp
    from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
    from morvalink.cli.lib.errors import MorvalinkCliError, MorvalinkErrorType
    assert pickle.loads(pickle.dumps(DBTVersion.v1_5)) is DBTVersion.v1_5
    record = MorvalinkCliError("model.p.a", MorvalinkErrorType.PARSE_ERROR, "bad", DBTDialect.DUCKDB)
    with mp.get_context("spawn").Pool(1) as pool:
        dialect, back, specs = pool.apply(_in_child, ("duckdb", record))
    assert dialect is DBTDialect.DUCKDB and specs == MODULES
    assert back.to_dict() == record.to_dict() and type(back) is MorvalinkCliError


@pytest.mark.parametrize("fmt", ["{}", "{:}", "{!s}"])
def test_enum_formats_as_value_text(fmt):
    from morvalink.cli.dbt.dialect import DBTDialect
    assert ("dbt-" + fmt).format(DBTDialect.DUCKDB) == "dbt-duckdb"
    assert json.dumps(DBTDialect.BIGQUERY) == '"bigquery"'


def test_layout_tells_modules_from_their_parts():
    """Under src/morvalink, `a/b.cpp` is the module morvalink.a.b, `__init__.cpp` the package;
    `a/b.PART.cpp` and `a/b.PART.hpp` are private parts of module a.b, included only by its own
    files; `a/b.hpp` is module a.b's C++ API for other modules."""
    src = TABLE.parent
    modules = {m for m in MODULES if not (src / Path(*m.split(".")[1:])).is_dir()}
    files = {p.relative_to(src) for p in src.rglob("*.[ch]pp")}
    def owner(path):  # the module a file belongs to
        return ".".join(["morvalink", *path.parent.parts, path.name.split(".")[0]])
    as_modules = {owner(p) for p in files if p.suffix == ".cpp" and p.name.count(".") == 1
                  and p.name != "__init__.cpp"}
    assert as_modules == modules
    for path in files - {Path("__init__.cpp"), Path("modules.def")}:
        assert owner(path) in modules, f"{path} belongs to no module"
        if path.name.count(".") == 2:  # a private part: only its module's files include it
            for other in files:
                text = (src / other).read_text()
                if f'"morvalink/{path.as_posix()}"' in text:
                    assert owner(other) == owner(path), f"{other} includes {path}"


def test_file_private_helpers_sit_in_anonymous_namespaces():
    """No source file keeps a helper to itself with `static` at namespace scope."""
    static_helpers = [f"{path}:{number}" for path in sorted(TABLE.parent.parent.rglob("*.[ch]pp"))
                      for number, line in enumerate(path.read_text().splitlines(), 1)
                      if line.startswith("static ")]
    assert static_helpers == []


def test_modules_call_each_other_through_their_headers():
    """No source file reaches a module of ours by a literal module path: another module through its
    header, its own attributes through its MODULE constant."""
    import re
    by_path = re.compile(r'(pyx::attr|pyx::imp|py::module_::import)\("morvalink\.')
    found = [f"{path}:{number}" for path in sorted(TABLE.parent.parent.rglob("*.[ch]pp"))
             for number, line in enumerate(path.read_text().splitlines(), 1)
             if by_path.search(line)]
    assert found == []
