"""The glue layer under every module: Python errors raised inside the C++ code arrive at once with
their own type, and the callables it builds are freed by the garbage collector."""
from __future__ import annotations

import gc
import weakref

import networkx as nx
import pytest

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

    gc.collect()
    ref = build()
    gc.collect()
    assert ref() is None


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

    gc.collect()
    ref = build()
    gc.collect()
    assert ref() is None


def test_wrappers_still_call_through_and_keep_their_name(tmp_path):
    watched = tmp_path / "watched.txt"
    watched.write_text("before")

    @preserve_file_state(str(watched))
    def change(text, *, suffix=""):
        """Changes the watched file."""
        watched.write_text(text + suffix)
        return text

    assert change("after", suffix="!") == "after" and watched.read_text() == "before"
    assert change.__name__ == "change" and change.__doc__ == "Changes the watched file."
