"""Looking past the first element."""
import pytest

from morvalink.cli.utils.iterators import get_values_after, has_multiple_elements


@pytest.mark.parametrize("items, expected", [
    ([], False), ([1], False), ([1, 0], False), ([0, 0, 7], True), (["a", "b"], True),
])
def test_has_multiple_elements(items, expected):
    assert has_multiple_elements(items) is expected
    assert has_multiple_elements(iter(items)) is expected


def test_iterator_is_consumed_up_to_the_first_truthy_element():
    it = iter([5, 0, 3, 9])
    assert has_multiple_elements(it) is True
    assert list(it) == [9]


WORDS = ["alpha", "beta", "gamma", "delta"]


@pytest.mark.parametrize("text, expected", [
    ("et", ["gamma", "delta"]), ("ta", ["gamma", "delta"]), ("zz", []), ("lta", []),
    ("", ["beta", "gamma", "delta"]),
])
def test_get_values_after(text, expected):
    out = get_values_after(WORDS, text)
    assert out == expected and out is not WORDS


def test_get_values_after_on_lists_and_mappings():
    assert get_values_after([["a", "b"], {"k": 1}, "z"], "k") == ["z"]
    assert get_values_after(["x", 5], "x") == [5]  # elements after the match are never tested
    with pytest.raises(TypeError):
        get_values_after([5, "x"], "x")
