"""Deep merging of mappings."""
from morvalink.cli.utils.dictionaries import merge_dicts


def test_no_and_one_argument():
    first, second = merge_dicts(), merge_dicts()
    assert first == {} and first is not second
    d = {"a": 1}
    assert merge_dicts(d) is d


def test_merge_from_the_right():
    assert merge_dicts({"x": 1}, {"x": 2}, {"x": 3}) == {"x": 3}
    assert merge_dicts({"l": [1]}, {"l": [2]}, {"l": [3]}) == {"l": [1, 2, 3]}
    assert merge_dicts({"k": [0]}, {"k": 5}, {"k": [2]}) == {"k": [0, 2]}


def test_arguments_are_changed_in_place():
    a, b, c = {"a": {"b": 1}}, {"a": {"c": 2}}, {"d": 3}
    out = merge_dicts(a, b, c)
    assert out is a and a == {"a": {"b": 1, "c": 2}, "d": 3}
    assert b == {"a": {"c": 2}, "d": 3}
