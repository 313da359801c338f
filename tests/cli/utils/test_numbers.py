"""Rounding to significant digits."""
import math

import pytest

from morvalink.cli.utils.numbers import adjusted_round


@pytest.mark.parametrize("x, expected", [
    (0.012345, 0.012), (1.2345, 1.2), (0.125, 0.12), (12.5, 12.0), (13.5, 14.0), (56.78, 57.0),
    (99.6, 100.0), (99.5, 100.0), (100.4, 100.0), (150.5, 150.0), (151.5, 152.0), (-0.5, -0.5),
    (-123.4, -120.0), (7, 7), (123, 123), (100, 100), (123.45, 123.0), (math.inf, math.inf),
])
def test_adjusted_round(x, expected):
    out = adjusted_round(x)
    assert out == expected and type(out) is type(expected)


def test_zero_gives_integer_zero():
    assert repr(adjusted_round(0.0)) == "0" and repr(adjusted_round(0)) == "0"


def test_other_significance():
    assert adjusted_round(1234.5, sig=3) == 1234.0
    assert adjusted_round(1.23456, 3) == 1.23


@pytest.mark.parametrize("x", [math.nan, -math.inf, "a"])
def test_values_without_a_magnitude_fail(x):
    with pytest.raises((ValueError, OverflowError, TypeError)):
        adjusted_round(x)
