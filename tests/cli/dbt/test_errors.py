"""dbt error banners in dbt output."""
import pytest

from morvalink.cli.dbt.errors import DBTError


def test_banners():
    assert (DBTError.RUNTIME, DBTError.COMPILATION, DBTError.DEPENDENCY, DBTError.DATABASE) == (
        "Runtime Error", "Compilation Error", "Dependency Error", "Database Error")


@pytest.mark.parametrize("text, expected", [
    (None, False), ("", False), ("x\nCompilation Error in model\n", True),
    ("compilation error", False), ([], False), (["Database Error"], True), (["a Database Error"], False),
])
def test_has_dbt_error(text, expected):
    assert DBTError.has_dbt_error(text) is expected


@pytest.mark.parametrize("text, expected", [
    (None, None), ("", None), ("all good", None),
    ("Runtime Error\n  boom happened", "boom happened"),
    ("Runtime Error", ""),
    ("Database Error first\nthen Runtime Error\n  the runtime one", "the runtime one"),
    ("Compilation Error x Compilation Error y", "x Compilation Error y"),
])
def test_extract_dbt_error(text, expected):
    assert DBTError.extract_dbt_error(text) == expected


@pytest.mark.parametrize("success, stderr", [(False, ""), (None, None), (False, None)])
def test_adj_dbt_output_moves_the_error_text(success, stderr):
    out = DBTError.adj_dbt_output(success=success, stdout="log\nDatabase Error\n  no such table", stderr=stderr)
    assert list(out.items()) == [("success", success), ("stdout", ""), ("stderr", "no such table")]


@pytest.mark.parametrize("success, stdout, stderr", [
    (False, "Database Error x", "real stderr"), (True, "Database Error x", ""),
    (False, [{"errors": []}], ""), (False, [], ""),
])
def test_adj_dbt_output_passes_through(success, stdout, stderr):
    out = DBTError.adj_dbt_output(success=success, stdout=stdout, stderr=stderr)
    assert list(out.items()) == [("success", success), ("stdout", stdout), ("stderr", stderr)]


def test_is_a_plain_class():
    assert not issubclass(DBTError, BaseException)
    assert DBTError.__module__ == "morvalink.cli.dbt.errors"
