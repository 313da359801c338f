"""Generated macros run through dbt's run-operation on DuckDB, and schema deletion."""
from __future__ import annotations

import json

import duckdb
import pytest

from morvalink.cli.dbt.macros import generate_and_execute_macro
from morvalink.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE
from morvalink.cli.dbt.utils import delete_schema


def leftovers(root):
    return sorted(p.name for p in root.rglob("*") if "_1" in p.name and p.suffix in (".sql", ".json")
                  and p.name.startswith(("preview_", "delete_schema_", "plain_")))


def test_templates_keep_their_lines():
    assert BASIC_MACRO_TEMPLATE == "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}"
    lines = QUERY_PREVIEW_TEMPLATE.split("\n")
    assert len(lines) == 7 and lines[2] == "{% raw %}<macro_contents>{% endraw %}"
    assert lines[5] == "{{ results.to_json('<save_path>') }}"


def test_model_sql_that_looks_like_jinja_runs_unchanged(shop, make_project):
    proj = make_project(shop)
    sql = proj.get_compiled_sql("model.tools_shop.braces")
    assert "'{{ not_a_variable }}'" in sql and "'{% endraw %}'" in sql
    out, result = generate_and_execute_macro(
        proj, macro_name_prefix="preview", macro_file_prefix="preview", macro_contents=sql,
        macro_template=QUERY_PREVIEW_TEMPLATE, save_path=proj.target_path,
        save_file_prefix="preview", save_file_suffix="json")
    assert json.loads(result) == [{"curly": "{{ not_a_variable }}", "tag": "{% if x %}",
                                   "endraw": "{% endraw %}",
                                   "placeholders": "<macro_name> <save_path>", "n": 2}], out
    assert leftovers(shop) == []


def test_result_path_with_quotes_and_backslashes(shop, make_project):
    proj = make_project(shop)
    save = "odd 'dir' \\ here"
    out, result = generate_and_execute_macro(
        proj, "preview", "preview", QUERY_PREVIEW_TEMPLATE, "select 1 as one",
        save_path=save, save_file_prefix="preview", save_file_suffix="json")
    assert json.loads(result) == [{"one": 1}], out
    assert (shop / save).is_dir() and list((shop / save).iterdir()) == []


@pytest.mark.parametrize("suffix", [None, ""])
def test_without_result_path_nothing_is_read(shop, make_project, suffix):
    proj = make_project(shop)
    out, result = generate_and_execute_macro(
        proj, "plain", "plain", BASIC_MACRO_TEMPLATE, "{% do log('hello from macro', info=true) %}",
        save_path=proj.target_path, save_file_prefix="test", save_file_suffix=suffix)
    assert result is None and "hello from macro" in out
    assert leftovers(shop) == []


def test_compilation_error_gives_output_and_no_result(shop, make_project):
    proj = make_project(shop)
    out, result = generate_and_execute_macro(
        proj, "plain", "plain", BASIC_MACRO_TEMPLATE, "{% if %}",
        save_path=proj.target_path, save_file_prefix="test", save_file_suffix="json")
    assert result is None and "Compilation Error" in out
    assert leftovers(shop) == []


def test_delete_schema_drops_a_quoted_schema(shop, make_project):
    name = 'ci "x" {{ y }}'
    con = duckdb.connect(str(shop / "tools.duckdb"))
    con.execute('create schema "ci ""x"" {{ y }}"; create table "ci ""x"" {{ y }}".t as select 1 as a')
    con.close()
    proj = make_project(shop)
    out, err, ok = delete_schema(proj, name, dry_run=True)
    assert ok and err == "" and 'DROP SCHEMA IF EXISTS "ci ""x"" {{ y }}" CASCADE;' in out
    out, err, ok = delete_schema(proj, name)
    assert ok, out
    con = duckdb.connect(str(shop / "tools.duckdb"))
    schemas = [r[0] for r in con.execute("select schema_name from information_schema.schemata").fetchall()]
    con.close()
    assert name not in schemas and "main" in schemas
    assert leftovers(shop) == []


@pytest.mark.parametrize("dialect,schema", [
    ("duckdb", ""), ("duckdb", "a\x00b"), ("postgres", "x" * 64), ("bigquery", "acme-data"),
    ("bigquery", "a.b"), ("snowflake", "bad\nname"),
])
def test_delete_schema_refuses_names_that_are_no_identifier(tmp_path, make_project, dialect, schema):
    proj = make_project(tmp_path, dialect)
    with pytest.raises(ValueError, match="Invalid schema name"):
        delete_schema(proj, schema)
    assert not (tmp_path / "macros").exists()
