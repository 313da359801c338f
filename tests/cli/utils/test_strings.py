"""Text after a marker, and indented SQL."""
import pytest

from morvalink.cli.utils.strings import get_text_after, indent_sql


@pytest.mark.parametrize("string, text, expected", [
    ("a Runtime Error b Runtime Error c", "Runtime Error", " b Runtime Error c"),
    ("nothing here", "Runtime Error", ""),
    ("ends with Runtime Error", "Runtime Error", ""),
    ("abc", "", "abc"),
    ("é✓x", "✓", "x"),
])
def test_get_text_after(string, text, expected):
    assert get_text_after(string, text) == expected


@pytest.mark.parametrize("sql, expected", [
    ("select 1\nfrom t\n", "    select 1\n    from t"),
    ("select 1\r\nfrom t\r\n", "    select 1\n    from t"),
    ("a\n\nb", "    a\n    \n    b"),
    ("", None), (None, None),
])
def test_indent_sql(sql, expected):
    assert indent_sql(sql) == expected


@pytest.mark.parametrize("call", [lambda: get_text_after(None, "x"), lambda: indent_sql(5)])
def test_non_text_fails(call):
    with pytest.raises((TypeError, AttributeError)):
        call()
