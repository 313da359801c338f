"""Silenced and captured standard output."""
import io
import sys

import pytest

from morvalink.cli.utils.functions import capture_output, suppress_stdout


def test_suppress_stdout_discards_and_restores(capsys):
    print("before")
    with suppress_stdout():
        print("hidden")
    print("after")
    assert capsys.readouterr().out == "before\nafter\n"
    assert suppress_stdout.__doc__ == "A context manager that suppresses stdout."


def test_suppress_stdout_restores_after_error():
    saved = sys.stdout
    with pytest.raises(ZeroDivisionError):
        with suppress_stdout():
            1 / 0
    assert sys.stdout is saved and not saved.closed


def test_nested_scopes():
    saved = sys.stdout
    with suppress_stdout():
        outer = sys.stdout
        with suppress_stdout():
            assert sys.stdout is not outer
        assert sys.stdout is outer and not outer.closed
    assert sys.stdout is saved and outer.closed


def test_body_that_leaves_another_stream_does_not_get_it_closed():
    saved = sys.stdout
    with suppress_stdout():
        sys.stdout = sys.__stdout__
    assert sys.stdout is saved
    assert not sys.__stdout__.closed


def test_file_descriptor_untouched(capfd):
    import os
    with suppress_stdout():
        os.write(1, b"fd\n")
    assert capfd.readouterr().out == "fd\n"


@pytest.mark.parametrize("func, expected", [
    (lambda: print("hello") or 5, ("hello\n", 5)),
    (lambda: [1, 2], ("", 1, 2)),
    (lambda: "ab", ("", "a", "b")),
    (lambda: [], ("",)),
    (lambda: {"k": 1}, ("", "k")),
    (lambda: None, ("", None)),
])
def test_capture_output(func, expected):
    assert capture_output(func)() == expected


def test_capture_output_passes_arguments_and_errors():
    def add(a, b=0):
        print(a)
        return a + b
    assert capture_output(add)(2, b=3) == ("2\n", 5)
    saved = sys.stdout
    with pytest.raises(KeyError):
        capture_output(lambda: {}["x"])()
    assert sys.stdout is saved


def test_capture_inside_suppress_keeps_the_scope():
    saved = sys.stdout
    with suppress_stdout():
        inner = sys.stdout
        assert capture_output(lambda: print("x"))() == ("x\n", None)
        assert sys.stdout is inner
    assert sys.stdout is saved and not saved.closed
