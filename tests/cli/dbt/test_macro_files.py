"""Temporary macro and result files: names taken exclusively, a clash moves to the next clock
reading, nothing of another run's files is touched, nothing is left behind."""
from __future__ import annotations

import time

from cli.preview.conftest import open_project


def test_a_taken_stamp_moves_on_to_the_next(project_copy, monkeypatch):
    from morvalink.cli.dbt.macros import generate_and_execute_macro
    from morvalink.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE
    shop = project_copy("proj_shop")
    proj = open_project(shop, "duckdb")
    (shop / "macros").mkdir(exist_ok=True)
    # Another run holds stamp 1000 for its macro and 1001 for its result file.
    other_macro = shop / "macros" / "validate_1000.morvalink.sql"
    other_macro.write_text("{% macro validate_1000() %}{% endmacro %}")
    other_result = shop / "target" / "test_1001.json"
    other_result.write_text("theirs")
    readings = iter([1000, 1001, 1002])
    monkeypatch.setattr(time, "time_ns", lambda: next(readings))
    out, saved = generate_and_execute_macro(
        proj, "validate", "validate", QUERY_PREVIEW_TEMPLATE, "select 42 as answer",
        save_path=str(shop / "target"), save_file_prefix="test", save_file_suffix="json")
    assert saved == '[{"answer": 42}]'
    assert other_macro.read_text() == "{% macro validate_1000() %}{% endmacro %}"
    assert other_result.read_text() == "theirs"
    left = sorted(p.name for p in (shop / "macros").iterdir() if p.name != ".keep") + sorted(
        p.name for p in (shop / "target").glob("test_*"))
    assert left == ["validate_1000.morvalink.sql", "test_1001.json"]


def test_a_failed_run_leaves_no_result_and_no_files(project_copy):
    from morvalink.cli.dbt.macros import generate_and_execute_macro
    from morvalink.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE
    shop = project_copy("proj_shop")
    proj = open_project(shop, "duckdb")
    out, saved = generate_and_execute_macro(
        proj, "preview", "preview", QUERY_PREVIEW_TEMPLATE, "select * from no_such_table",
        save_path=str(shop / "target"), save_file_prefix="preview", save_file_suffix="json")
    assert saved is None and "no_such_table" in out
    assert [p.name for p in (shop / "macros").iterdir()] == [".keep"]
    assert not list(shop.glob("target/preview_*"))
