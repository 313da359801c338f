"""The glue layer under every module: Python errors raised inside the C++ code arrive at once with
their own type, the callables it builds are freed by the garbage collector, and the one file writer
gives every caller the same rules."""
from __future__ import annotations

import gc
import os
import stat
import subprocess
import sys
import weakref

import networkx as nx
import pytest

from conftest import AS_PLAIN_USER
from morvalink.cli.project import DBTProject
from morvalink.cli.utils.files_and_directories import preserve_directory_state, preserve_file_state
from morvalink.cli.utils.graphs import add_parents
from morvalink.cli.utils.numbers import adjusted_round
from morvalink.cli.utils.venvs import create_venv_and_run


class Boom(Exception):
    pass


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingCompare:
    """Compares unequal to 0 without fuss, then fails every ordering and equality with others."""

    def __eq__(self, other):
        if other == 0 and type(other) is int and getattr(self, "_zero_checked", False):
            raise Boom("__eq__")
        self._zero_checked = True
        return False

    def __gt__(self, other):
        raise Boom("__gt__")

    __hash__ = object.__hash__


class RaisingEq:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = object.__hash__


def project(tmp_path):
    return DBTProject(str(tmp_path), "duckdb", "1.8")


@pytest.mark.parametrize("call", [
    pytest.param(lambda p: p.generate_run_dbt_command(["run"], write_json=RaisingBool()), id="write_json"),
    pytest.param(lambda p: p.generate_run_dbt_command(["run"], dbt_cache=RaisingBool()), id="dbt_cache"),
    pytest.param(lambda p: p.generate_run_dbt_command(["run"], defer=RaisingBool()), id="defer"),
    pytest.param(lambda p: adjusted_round(RaisingCompare(), 2), id="compare-in-round"),
    pytest.param(lambda p: add_parents(nx.DiGraph([("a", "b")]), [[]], ["b"], [RaisingEq()], [False]),
                 id="compare-in-graph-walk"),
])
def test_an_error_raised_in_a_python_protocol_arrives_with_its_type(tmp_path, call):
    with pytest.raises(Boom):
        call(project(tmp_path))
    # Nothing is left pending: the next call into the extension works.
    assert project(tmp_path).generate_run_dbt_command(["deps"])[-1] == "deps"


# ---- garbage collection of built callables ------------------------------------------------------

def freed(build) -> bool:
    """Whether what `build` makes (it returns a weak reference to it) is gone once the garbage
    collector has run."""
    gc.collect()
    ref = build()
    gc.collect()
    return ref() is None


DECORATORS = [
    pytest.param(lambda tmp: preserve_file_state(str(tmp / "watched.txt")), id="preserve_file_state"),
    pytest.param(lambda tmp: preserve_directory_state(str(tmp)), id="preserve_directory_state"),
    pytest.param(lambda tmp: DBTProject.patch_module_temporarily({}), id="patch_module_temporarily"),
    pytest.param(lambda tmp: create_venv_and_run, id="create_venv_and_run"),
]


@pytest.mark.parametrize("make_decorator", DECORATORS)
def test_a_decorated_function_that_refers_to_itself_is_freed(tmp_path, make_decorator):
    def build():
        decorator = make_decorator(tmp_path)

        def again():
            return again  # the name now means the wrapper: wrapper -> function -> cell -> wrapper

        again = decorator(again)
        assert again.__wrapped__.__closure__[0].cell_contents is again
        return weakref.ref(again.__wrapped__)

    assert freed(build)


class Holder:
    pass


@pytest.mark.parametrize("make_decorator", [
    pytest.param(lambda holder: preserve_file_state(holder), id="preserve_file_state"),
    pytest.param(lambda holder: DBTProject.patch_module_temporarily({"duckdb": holder}),
                 id="patch_module_temporarily"),
])
def test_a_decorator_whose_value_refers_back_to_it_is_freed(make_decorator):
    def build():
        holder = Holder()
        holder.decorator = make_decorator(holder)  # decorator -> value -> holder -> decorator
        return weakref.ref(holder)

    assert freed(build)


def test_a_captured_function_that_refers_to_its_wrapper_is_freed():
    from morvalink.cli.utils.functions import capture_output

    def build():
        def again():
            print("out")
            return again  # the name now means the wrapper: wrapper -> function -> cell -> wrapper

        again = capture_output(again)
        printed, result = again()
        assert printed == "out\n" and result is again and again.__name__ == "wrapper"
        return weakref.ref(again)

    assert freed(build)


def test_method_wrappers_bind_and_show_the_wrapped_signature():
    import inspect

    class Thing:
        @DBTProject.patch_module_temporarily({})
        def method(self, a, b=2):
            return (self, a, b)

    thing = Thing()
    thing.dialect = "duckdb"  # no patches for it: the method runs as it is
    assert thing.method(1) == (thing, 1, 2)
    assert list(inspect.signature(Thing.method).parameters) == ["self", "a", "b"]
    assert list(inspect.signature(thing.method).parameters) == ["a", "b"]


# ---- the one file writer, as each of its callers reaches it ------------------------------------

# Each caller: (file name, text before, code that writes the file named by sys.argv[1], text after).
# The code runs in a process of its own, so it can run held to the permission bits.
WRITERS = {
    "save_orjson": (
        "catalog.json", b'{"v":"old"}',
        "from morvalink.cli.utils.files_and_directories import save_orjson\n"
        "save_orjson(sys.argv[1], {'v': 'new'})\n",
        b'{"v":"new"}'),
    "fix_imports": (
        "writer_target.py", b"VALUE = 'old'\n",
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "from morvalink.cli.utils.packages import fix_imports\n"
        "fix_imports({'writer_target': [('old', 'new')]})\n",
        b"VALUE = 'new'\n"),
    "reverse_fix_imports": (
        "runnable.py", b"VALUE = 'patched'\n",
        "from morvalink.cli.utils.packages import reverse_fix_imports\n"
        "reverse_fix_imports({'runnable': (sys.argv[1], \"VALUE = 'own'\\n\")})\n",
        b"VALUE = 'own'\n"),
    # The wrapped call changes the file in place; the writer puts the old text back.
    "preserve_file_state": (
        "profiles.yml", b"a: 1\n",
        "from morvalink.cli.utils.files_and_directories import preserve_file_state\n"
        "preserve_file_state(sys.argv[1])(lambda: open(sys.argv[1], 'w').write('b: 2\\n'))()\n",
        b"a: 1\n"),
}


def run_writer(name, path, plain_user=False):
    code = "import os, sys\n" + WRITERS[name][2]
    # -B: no bytecode cache beside an imported module
    return subprocess.run([*(AS_PLAIN_USER if plain_user else []), sys.executable, "-B", "-c", code, str(path)],
                          capture_output=True, text=True, timeout=300)


def writer_file(tmp_path, name):
    folder = tmp_path / "files"
    folder.mkdir()
    path = folder / WRITERS[name][0]
    path.write_bytes(WRITERS[name][1])
    return path


@pytest.mark.parametrize("name", WRITERS)
def test_the_writer_replaces_a_file_in_one_step_keeping_its_owner_group_and_mode(tmp_path, name):
    path = writer_file(tmp_path, name)
    if os.geteuid() == 0:
        os.chown(path, 65534, 65534)  # another user's file: only root may keep that owner
    path.chmod(0o640)
    before = path.stat()
    proc = run_writer(name, path)
    assert proc.returncode == 0, proc.stderr
    after = path.stat()
    assert path.read_bytes() == WRITERS[name][3] and after.st_ino != before.st_ino
    assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    assert os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize("name", WRITERS)
def test_the_writer_writes_a_file_with_several_names_in_place(tmp_path, name):
    path = writer_file(tmp_path, name)
    other = tmp_path / "elsewhere"
    os.link(path, other)
    proc = run_writer(name, path)
    assert proc.returncode == 0, proc.stderr
    assert path.read_bytes() == other.read_bytes() == WRITERS[name][3]
    assert path.stat().st_ino == other.stat().st_ino and os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize("name", WRITERS)
def test_the_writer_writes_in_place_in_a_folder_it_may_not_write(tmp_path, name):
    path = writer_file(tmp_path, name)
    inode = path.stat().st_ino
    path.parent.chmod(0o555)
    try:
        proc = run_writer(name, path, plain_user=True)
    finally:
        path.parent.chmod(0o755)
    assert proc.returncode == 0, proc.stderr
    assert path.read_bytes() == WRITERS[name][3] and path.stat().st_ino == inode
    assert os.listdir(path.parent) == [path.name]


# The wrapped call of preserve_file_state could not change a read-only file in the first place.
@pytest.mark.parametrize("name", [n for n in WRITERS if n != "preserve_file_state"])
def test_the_writer_refuses_a_file_the_process_may_not_write(tmp_path, name):
    path = writer_file(tmp_path, name)
    path.chmod(0o444)
    proc = run_writer(name, path, plain_user=True)
    assert proc.returncode == 1 and "PermissionError" in proc.stderr
    assert path.read_bytes() == WRITERS[name][1] and stat.S_IMODE(path.stat().st_mode) == 0o444
    assert os.listdir(path.parent) == [path.name]


# ---- settings: one rule for every environment variable ------------------------------------------

# What a run says once a setting was taken: `refresh` without DBT_VERSION stops right after its
# workflow run, `ci` with an archive that holds no manifest right after the download; the settings
# read before either point show there whether they were taken.
TAKEN = {"refresh": "Refresh Failed: 'DBT_VERSION'",
         "ci": "CI Failed: Refusing the artifacts archive: it holds no manifest.json"}
SECONDS = "must be a number of seconds above 0 and at most 1000000000, not "
WHOLE = "must be a whole number of at least "

# (command, variable, value, the line that shows it): an empty value is as if unset; a malformed,
# non-finite or out-of-range value is an error naming the variable.
SETTINGS = [
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", " 2.5 ", TAKEN["refresh"]),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "", TAKEN["refresh"]),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "nan", f"MORVALINK_CLOUD_TIMEOUT {SECONDS}'nan'"),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "inf", f"MORVALINK_CLOUD_TIMEOUT {SECONDS}'inf'"),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "0", f"MORVALINK_CLOUD_TIMEOUT {SECONDS}'0'"),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "-1", f"MORVALINK_CLOUD_TIMEOUT {SECONDS}'-1'"),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "1e10", f"MORVALINK_CLOUD_TIMEOUT {SECONDS}'1e10'"),
    ("refresh", "MORVALINK_CLOUD_TIMEOUT", "soon", f"MORVALINK_CLOUD_TIMEOUT {SECONDS}'soon'"),
    ("refresh", "MORVALINK_VARS", "", TAKEN["refresh"]),
    # an empty base URL is used as it is: the request fails, nothing goes to the built-in address
    ("refresh", "MORVALINK_CLOUD_API_URL", "", "Could not reach the cloud service to record the workflow "
                                               "run: Invalid URL '/workflow/run'"),
    ("ci", "MORVALINK_ARTIFACTS_MAX_MEMBERS", "", TAKEN["ci"]),
    ("ci", "MORVALINK_ARTIFACTS_MAX_MEMBERS", "2.5", f"CI Failed: MORVALINK_ARTIFACTS_MAX_MEMBERS {WHOLE}1, not '2.5'"),
    ("ci", "MORVALINK_ARTIFACTS_MAX_MEMBERS", "0", f"CI Failed: MORVALINK_ARTIFACTS_MAX_MEMBERS {WHOLE}1, not '0'"),
    ("ci", "MORVALINK_ARTIFACTS_MAX_BYTES", "0", "CI Failed: Refusing the artifacts archive: it unpacks to"),
    ("ci", "MORVALINK_ARTIFACTS_MAX_BYTES", "nan", f"CI Failed: MORVALINK_ARTIFACTS_MAX_BYTES {WHOLE}0, not 'nan'"),
    ("ci", "MORVALINK_ARTIFACTS_MAX_BYTES", "-1", f"CI Failed: MORVALINK_ARTIFACTS_MAX_BYTES {WHOLE}0, not '-1'"),
    ("ci", "MORVALINK_ARTIFACTS_MAX_BYTES", "1" + "0" * 19,
     f"CI Failed: MORVALINK_ARTIFACTS_MAX_BYTES {WHOLE}0, not '1{'0' * 19}'"),
    # MORVALINK_VARS supplies the settings read after it
    ("ci", "MORVALINK_VARS", '{"MORVALINK_ARTIFACTS_MAX_BYTES": "inf"}',
     f"CI Failed: MORVALINK_ARTIFACTS_MAX_BYTES {WHOLE}0, not 'inf'"),
]


@pytest.mark.parametrize("command, variable, value, line", SETTINGS)
def test_every_setting_is_read_by_one_rule(tmp_path, command, variable, value, line):
    import io
    import zipfile
    from stand_ins import CloudStandIn, run_command
    cloud = CloudStandIn()
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("catalog.json", "{}")
    cloud.latest_override = archive.getvalue()
    env = {"MORVALINK_CLOUD_API_URL": cloud.url, "MORVALINK_VARS": "{}", "DBT_VERSION": "1.8",
           "DIALECT": "duckdb", variable: value}
    drop = ["ARTIFACTS_PATH"] + (["DBT_VERSION"] if command == "refresh" else [])
    try:
        proc = run_command(command, "--org-id", "o", "--github-token", "g", "--token", cloud.token, cwd=tmp_path,
                           env=env, drop=drop)
    finally:
        cloud.close()
    assert proc.returncode == 1
    assert line in proc.stdout, proc.stdout
    if line.startswith("Could not reach"):
        assert cloud.requests == []
