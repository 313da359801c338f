"""Tables as one line of HTML."""
import pandas as pd
import pytest

from morvalink.cli.utils.dataframes import fix_multiline_df_cells, generate_html_table


def test_generate_html_table_single_line():
    df = pd.DataFrame({"model": ["a\nb", "<i>x</i>"], "n": [1, 2]})
    html = generate_html_table(df)
    assert "\n" not in html
    assert html.startswith("<table") and html.endswith("</table>")
    assert "<td>a<br>b</td>" in html and "<td><i>x</i></td>" in html
    assert "<th>model</th><th>n</th>" in html
    assert df.loc[0, "model"] == "a<br>b"  # the caller's table is changed


def test_index_column_only_on_request():
    df = pd.DataFrame({"a": ["x"]}, index=["row1"])
    assert "row1" not in generate_html_table(df.copy())
    assert "<th>row1</th>" in generate_html_table(df.copy(), index=True)


@pytest.mark.parametrize("cell,expected", [
    ("p\x0cq", "<td>pq</td>"),
    ("r\u2028s", "<td>rs</td>"),
    # the newline becomes <br>; the carriage return before it is a line end of the rendered text
    ("one  \r\n  two", "<td>one<br>  two</td>"),
    ("a\tb", "<td>a\tb</td>"),
    (["x", 1], "<td>[x, 1]</td>"),  # other values as pandas writes them
])
def test_other_line_boundaries_in_cells_vanish(cell, expected):
    df = pd.DataFrame({"a": [cell], "n": [1.5]})
    html = generate_html_table(df)
    assert expected in html and "<td>1.5</td>" in html


def test_fix_multiline_default_and_non_text_cells():
    df = pd.DataFrame({"a": ["x\ny", None], "b": [1.5, None]})
    fix_multiline_df_cells(df)
    assert df.loc[0, "a"] == "x<br />y" and df.loc[1, "a"] is None
    assert df.loc[0, "b"] == 1.5


def test_numbers_in_a_mixed_column_keep_pandas_form():
    df = pd.DataFrame({"a": ["t\r\nu", 1.123456789, None]})
    html = generate_html_table(df)
    assert "<td>1.123457</td>" in html and "<td>None</td>" in html
