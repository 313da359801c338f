"""The write-yaml command: edits of a schema YAML file from a Base64 JSON modifications document."""
import base64
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from conftest import AS_PLAIN_USER, EXAMPLES, FIXTURES, run_dbt, run_cli


def encode(doc) -> str:
    """The transport form of a modifications document (a JSON value, or raw text as given)."""
    text = doc if isinstance(doc, str) else json.dumps(doc)
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def write_yaml(path, data=None, file=None, cwd=None, plain_user=False):
    args = ["write-yaml", "--yaml-file-path", str(path)]
    if data is not None:
        args += ["--data", data]
    if file is not None:
        args += ["--file", str(file)]
    if plain_user:
        return subprocess.run([*AS_PLAIN_USER, sys.executable, "-m", "morvalink", *args], cwd=cwd,
                              capture_output=True, text=True, timeout=600)
    return run_cli(*args, cwd=cwd)


def edit(path, doc):
    """Runs a successful edit and returns the new text of the file."""
    proc = write_yaml(path, encode(doc))
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
    return path.read_bytes().decode("utf-8")


# A schema file with comments, quoted scalars, a flow mapping, a long line and non-ASCII text: all
# of it must come back as it stands, apart from the values the edit sets.
COMMENTED = """\
# Mart models of the ferry line.
version: 2

models:
  # the main mart
  - name: route_performance
    description: "Routes in service"  # shown in the docs
    meta: {owner: "Zoë", tier: 1}
    columns:
      - name: route_id
        description: 'Route number.'
        data_tests:
          - unique
      - name: revenue  # euros
        description: Fares taken on the route, a deliberately long line that stays on one line after the rewrite.
  - name: peak_sailings
    description: Größte Abfahrt je Route.
"""


def test_edit_keeps_comments_and_layout_and_changes_only_the_given_values(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_bytes(COMMENTED.encode("utf-8"))
    text = edit(path, {"modelName": "route_performance", "description": "Routes in use",
                       "changes": {"revenue": "Fares, in euros.", "sailings": "Completed sailings."}})
    expected = (COMMENTED
                # a comment after a changed value keeps its column
                .replace('"Routes in service"  #', '"Routes in use"      #')
                .replace("Fares taken on the route, a deliberately long line that stays on one line after the rewrite.",
                         "Fares, in euros.")
                .replace("  - name: peak_sailings",
                         "      - name: sailings\n        description: Completed sailings.\n  - name: peak_sailings"))
    assert text == expected


@pytest.mark.parametrize("bom, eol", [("", "\n"), ("", "\r\n"), ("\ufeff", "\n"), ("\ufeff", "\r\n")],
                         ids=["LF", "CRLF", "BOM LF", "BOM CRLF"])
def test_edit_of_a_real_project_file_changes_only_its_lines(tmp_path, bom, eol):
    source = EXAMPLES / "ferryline" / "models" / "marts" / "_marts.yml"
    path = tmp_path / "_marts.yml"
    path.write_bytes((bom + source.read_text("utf-8").replace("\n", eol)).encode("utf-8"))
    before = path.read_bytes().decode("utf-8").splitlines(keepends=True)
    after = edit(path, {"modelName": "vessel_voyages", "description": "Sailings per vessel.",
                        "changes": {"voyage_number": "Position in the timetable."}}).splitlines(keepends=True)
    changed = [(a, b) for a, b in zip(before, after) if a != b]
    assert len(before) == len(after)
    assert changed == [
        (f"    description: Each vessel's sailings in order of departure.{eol}",
         f"    description: Sailings per vessel.{eol}"),
        (f"        description: Position of the sailing in the vessel's timetable (1 = first).{eol}",
         f"        description: Position in the timetable.{eol}"),
    ]


def test_new_model_with_description_and_columns_is_appended_in_block_style(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n  - name: a\n", "utf-8")
    text = edit(path, {"modelName": "b", "description": "Model B", "changes": {"y": "Y col", "x": "X col"}})
    assert text == ("models:\n  - name: a\n"
                    "  - name: b\n    description: Model B\n    columns:\n"
                    "      - name: y\n        description: Y col\n"
                    "      - name: x\n        description: X col\n")


def test_new_model_without_description_or_changes_holds_only_its_name(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("version: 2\nmodels:\n  - name: a\n    description: A\nsources: []\n", "utf-8")
    text = edit(path, {"modelName": "b", "changes": {}})
    assert text == "version: 2\nmodels:\n  - name: a\n    description: A\n  - name: b\nsources: []\n"


CASES = {
    "first of two models with the same name": (
        "models:\n  - name: a\n    description: one\n  - name: a\n    description: two\n",
        {"modelName": "a", "description": "new", "changes": {}},
        "models:\n  - name: a\n    description: new\n  - name: a\n    description: two\n"),
    "first of two columns with the same name": (
        "models:\n  - name: a\n    columns:\n      - name: c\n      - name: c\n",
        {"modelName": "a", "changes": {"c": "C"}},
        "models:\n  - name: a\n    columns:\n      - name: c\n        description: C\n      - name: c\n"),
    "column entry without a name never matches": (
        "models:\n  - name: a\n    columns:\n      - description: orphan\n",
        {"modelName": "a", "changes": {"c": "C"}},
        "models:\n  - name: a\n    columns:\n      - description: orphan\n"
        "      - name: c\n        description: C\n"),
    "null and empty descriptions are stored": (
        "models:\n  - name: a\n    description: old\n    columns:\n      - name: c\n        description: old\n",
        {"modelName": "a", "description": None, "changes": {"c": ""}},
        "models:\n  - name: a\n    description:\n    columns:\n      - name: c\n        description: ''\n"),
    "names differ in case": (
        "models:\n  - name: A\n    columns:\n      - name: C\n",
        {"modelName": "a", "changes": {"c": "x"}},
        "models:\n  - name: A\n    columns:\n      - name: C\n"
        "  - name: a\n    columns:\n      - name: c\n        description: x\n"),
    "columns added to a model that had none, after its last key": (
        "models:\n  - name: a\n    config:\n      materialized: view\n",
        {"modelName": "a", "changes": {"c": "C"}},
        "models:\n  - name: a\n    config:\n      materialized: view\n"
        "    columns:\n      - name: c\n        description: C\n"),
    "an edit that changes nothing still rewrites with the fixed indentation": (
        "models:\n- name: a\n  columns:\n  - name: c\n    description: C\n",
        {"modelName": "a", "changes": {"c": "C"}},
        "models:\n  - name: a\n    columns:\n      - name: c\n        description: C\n"),
    "other keys of the document are ignored; JSON values keep their type": (
        "models:\n  - name: a\n",
        {"modelName": "a", "description": 3, "changes": {"c": True}, "extra": [1]},
        "models:\n  - name: a\n    description: 3\n    columns:\n      - name: c\n        description: true\n"),
    "quoted names match; a block scalar stays a block scalar": (
        'models:\n  - name: "a"\n    description: |\n      old\n      text\n',
        {"modelName": "a", "description": "new\nmore", "changes": {}},
        'models:\n  - name: "a"\n    description: |-\n      new\n      more\n'),
    "a flow-style list stays in flow style": (
        "models: [{name: a, description: x}]\n",
        {"modelName": "a", "description": "y", "changes": {"c": "C"}},
        "models: [{name: a, description: y, columns: [{name: c, description: C}]}]\n"),
    "CRLF line endings stay, in new entries and block scalars too": (
        "# top\r\nmodels:\r\n  - name: a  # the model\r\n    columns:\r\n      - name: c\r\n"
        "        description: |\r\n          one\r\n          two\r\n",
        {"modelName": "a", "description": "A", "changes": {"d": "D"}},
        "# top\r\nmodels:\r\n  - name: a  # the model\r\n    columns:\r\n      - name: c\r\n"
        "        description: |\r\n          one\r\n          two\r\n      - name: d\r\n        description: D\r\n"
        "    description: A\r\n"),
    "a byte-order mark stays": (
        "\ufeffmodels:\n  - name: a\n",
        {"modelName": "a", "description": "A", "changes": {}},
        "\ufeffmodels:\n  - name: a\n    description: A\n"),
    "a multi-line description reads back as written": (
        "models:\n  - name: a\n",
        {"modelName": "a", "description": "line one\nline two", "changes": {}},
        'models:\n  - name: a\n    description: "line one\\nline two"\n'),
}


@pytest.mark.parametrize("before, doc, after", CASES.values(), ids=CASES.keys())
def test_edit_cases(tmp_path, before, doc, after):
    path = tmp_path / "schema.yml"
    path.write_text(before, "utf-8")
    assert edit(path, doc) == after


GOOD = "models:\n  - name: a   # keep me\n    description: 'A'\n"


def doc_bytes(raw: bytes) -> str:
    return base64.b64encode(raw).decode("ascii")


# (schema file bytes, modifications text as given on the command line, what the message says)
BAD = {
    "padding": (GOOD, "eyJ", "not valid Base64"),
    "non-ASCII Base64": (GOOD, "eyJ€fQ==", "not valid Base64"),
    "UTF-8 of the document": (GOOD, doc_bytes(b'{"modelName": "\xff", "changes": {}}'), "not UTF-8"),
    "JSON": (GOOD, encode("{'modelName': 'a'}"), "not valid JSON"),
    "document is a list": (GOOD, encode([1]), "must be a JSON object"),
    "no modelName": (GOOD, encode({"changes": {}}), '"modelName"'),
    "no changes": (GOOD, encode({"modelName": "a", "description": "x"}), '"changes"'),
    "changes is a list": (GOOD, encode({"modelName": "a", "changes": ["c"]}), '"changes"'),
    "modelName is a number": (GOOD, encode({"modelName": 1, "changes": {}}), '"modelName"'),
    "schema file not UTF-8": ("models:\n  - name: caf\xe9\n".encode("latin-1"), None, "not UTF-8"),
    "schema file not YAML": ("models:\n  - name: [a\n", None, "not valid YAML"),
    "duplicate key": ("models:\n  - name: a\n    name: b\n", None, "not valid YAML"),
    "empty schema file": ("", None, '"models"'),
    "only sources": ("sources:\n  - name: s\n", None, '"models"'),
    "models not a list": ("models:\n  name: a\n", None, '"models"'),
    "models empty": ("models:\n", None, '"models"'),
    "model entry without name after the edited one": ("models:\n  - name: a\n  - description: b\n", None,
                                                       '"name"'),
    "model entry not a mapping": ("models:\n  - a\n", None, "not a mapping"),
    "columns not a list": ("models:\n  - name: a\n    columns: {c: 1}\n", None, '"columns"'),
    "column entry not a mapping": ("models:\n  - name: a\n    columns:\n      - c\n", None, "not a mapping"),
}


@pytest.mark.parametrize("schema, data, message", BAD.values(), ids=BAD.keys())
def test_bad_input_fails_and_leaves_the_file_byte_identical(tmp_path, schema, data, message):
    path = tmp_path / "schema.yml"
    raw = schema if isinstance(schema, bytes) else schema.encode("utf-8")
    path.write_bytes(raw)
    if data is None:
        data = encode({"modelName": "a", "description": "new", "changes": {"c": "C"}})
    proc = write_yaml(path, data)
    assert proc.returncode == 1 and proc.stdout == ""
    # The error that ends the run (the last one of a chained traceback) says what is wrong.
    final = proc.stderr.rsplit("Traceback (most recent call last):", 1)[-1]
    assert "ValueError: " in final and message in final, proc.stderr
    assert path.read_bytes() == raw
    assert os.listdir(tmp_path) == ["schema.yml"]


def test_missing_schema_file_fails(tmp_path):
    proc = write_yaml(tmp_path / "nope.yml", encode({"modelName": "a", "changes": {}}))
    assert proc.returncode == 1 and proc.stdout == "" and "FileNotFoundError" in proc.stderr
    assert os.listdir(tmp_path) == []


def test_without_a_document_the_schema_file_is_not_touched(tmp_path):
    # The schema file does not even exist: it is neither read nor written.
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    for proc in (write_yaml(tmp_path / "nope.yml"), write_yaml(tmp_path / "nope.yml", file=empty),
                 write_yaml(tmp_path / "nope.yml", data="")):
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert sorted(os.listdir(tmp_path)) == ["empty.txt"]


def test_document_from_a_file_wins_over_data_and_may_end_with_a_line_break(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n  - name: a\n", "utf-8")
    doc = tmp_path / "doc.b64"
    doc.write_text(encode({"modelName": "a", "description": "from file", "changes": {}}) + "\n")
    proc = write_yaml(path, data=encode({"modelName": "a", "description": "from data", "changes": {}}),
                      file=doc)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
    assert path.read_text("utf-8") == "models:\n  - name: a\n    description: from file\n"


def test_unreadable_document_file_fails(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(GOOD)
    proc = write_yaml(path, file=tmp_path / "missing.b64")
    assert proc.returncode == 1 and "FileNotFoundError" in proc.stderr
    assert path.read_text() == GOOD


def test_relative_path_and_utf8_both_ways(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_bytes("models:\n  - name: café\n    description: Ω\n".encode("utf-8"))
    proc = write_yaml("schema.yml", encode({"modelName": "café", "changes": {"naïve": "日本 😀"}}), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert path.read_bytes() == ("models:\n  - name: café\n    description: Ω\n    columns:\n"
                                 "      - name: naïve\n        description: 日本 😀\n").encode("utf-8")


def test_symlinked_schema_file_stays_a_link_and_its_target_is_updated(tmp_path):
    real_dir = tmp_path / "shared"
    real_dir.mkdir()
    real = real_dir / "schema.yml"
    real.write_text("models:\n  - name: a\n", "utf-8")
    link = tmp_path / "project" / "models" / "schema.yml"
    link.parent.mkdir(parents=True)
    link.symlink_to(os.path.relpath(real, link.parent))
    edit(link, {"modelName": "a", "description": "A", "changes": {}})
    assert link.is_symlink() and os.readlink(link) == os.path.relpath(real, link.parent)
    assert real.read_text("utf-8") == "models:\n  - name: a\n    description: A\n"
    assert sorted(os.listdir(real_dir)) == ["schema.yml"] and os.listdir(link.parent) == ["schema.yml"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_permissions_are_kept(tmp_path, mode):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n  - name: a\n", "utf-8")
    path.chmod(mode)
    edit(path, {"modelName": "a", "description": "A", "changes": {}})
    assert stat.S_IMODE(path.stat().st_mode) == mode


def test_dbt_reads_the_edited_file(tmp_path):
    root = tmp_path / "proj_shop"
    shutil.copytree(FIXTURES / "proj_shop", root,
                    ignore=shutil.ignore_patterns("target", "logs", "*.duckdb", "dbt_packages"))
    schema = root / "models" / "schema.yml"
    edit(schema, {"modelName": "customers", "description": "One row per customer.",
                  "changes": {"customer": "Customer name.", "orders": "Number of orders."}})
    edit(schema, {"modelName": "stg_orders", "description": "Staged orders.", "changes": {}})
    run_dbt(root, "parse")
    manifest = json.loads((root / "target" / "manifest.json").read_text("utf-8"))
    customers = manifest["nodes"]["model.shop.customers"]
    assert customers["description"] == "One row per customer."
    assert {k: v["description"] for k, v in customers["columns"].items()} == {
        "customer": "Customer name.", "orders": "Number of orders."}
    assert manifest["nodes"]["model.shop.stg_orders"]["description"] == "Staged orders."
    # The test on the edited column is still there.
    assert any(n["resource_type"] == "test" and n.get("column_name") == "customer"
               for n in manifest["nodes"].values())


def test_command_line_form():
    proc = run_cli("write-yaml", "--help")
    assert proc.returncode == 0
    for option in ("--yaml-file-path", "--data", "--file"):
        assert option in proc.stdout
    missing = run_cli("write-yaml", "--data", encode({"modelName": "a", "changes": {}}))
    assert missing.returncode == 2 and missing.stdout == "" and "--yaml-file-path" in missing.stderr


# ---- concurrent edits and file protections ------------------------------------------------------

# A schema file large enough that each edit's read, change and write takes long enough for edits
# started together to overlap.
CROWDED = "models:\n  - name: m\n    columns:\n" + "".join(
    f"      - name: c{i}\n        description: Column {i}.\n" for i in range(2000))


@pytest.mark.parametrize("names", ["one name", "two hard-linked names"])
def test_concurrent_edits_of_one_file_all_land(tmp_path, names):
    path = tmp_path / "models" / "schema.yml"
    path.parent.mkdir()
    paths = [path]
    if names == "two hard-linked names":  # edited in place, each name with its own lock file
        (tmp_path / "shared").mkdir()
        paths.append(tmp_path / "shared" / "schema.yml")
    writers = 6
    for _ in range(3):
        path.write_text(CROWDED, "utf-8")
        if len(paths) == 2:
            paths[1].unlink(missing_ok=True)
            os.link(path, paths[1])
        procs = [subprocess.Popen(
            [sys.executable, "-m", "morvalink", "write-yaml", "--yaml-file-path", str(paths[k % len(paths)]),
             "--data", encode({"modelName": "m", "changes": {f"new{k}": f"Added by writer {k}."}})],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for k in range(writers)]
        outcomes = [(p.wait(timeout=600), *p.communicate()) for p in procs]
        assert outcomes == [(0, "", "")] * writers
        text = path.read_text("utf-8")
        assert [k for k in range(writers) if f"name: new{k}\n" not in text] == []
        assert text.count("- name: ") == 1 + 2000 + writers
        assert all(os.listdir(p.parent) == ["schema.yml"] for p in paths)


def test_a_file_the_user_may_not_write_is_refused(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(GOOD, "utf-8")
    path.chmod(0o444)
    proc = write_yaml(path, encode({"modelName": "a", "description": "new", "changes": {}}), plain_user=True)
    assert proc.returncode == 1 and proc.stdout == "" and "PermissionError" in proc.stderr
    assert path.read_text("utf-8") == GOOD and stat.S_IMODE(path.stat().st_mode) == 0o444
    assert os.listdir(tmp_path) == ["schema.yml"]


def test_a_writable_file_in_a_read_only_folder_is_written_in_place(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    path = folder / "schema.yml"
    path.write_text("models:\n  - name: a\n", "utf-8")
    inode = path.stat().st_ino
    folder.chmod(0o555)
    try:
        proc = write_yaml(path, encode({"modelName": "a", "description": "A", "changes": {}}), plain_user=True)
    finally:
        folder.chmod(0o755)
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
    assert path.read_text("utf-8") == "models:\n  - name: a\n    description: A\n"
    assert path.stat().st_ino == inode and os.listdir(folder) == ["schema.yml"]


def test_hard_linked_names_keep_sharing_one_text(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n  - name: a\n", "utf-8")
    (tmp_path / "other").mkdir()
    other = tmp_path / "other" / "schema.yml"
    os.link(path, other)
    text = edit(other, {"modelName": "a", "description": "A", "changes": {}})
    assert path.read_text("utf-8") == text == "models:\n  - name: a\n    description: A\n"
    assert path.stat().st_ino == other.stat().st_ino and path.stat().st_nlink == 2


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can make a file of another owner")
def test_a_file_of_another_owner_keeps_its_owner_group_and_mode(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n  - name: a\n", "utf-8")
    os.chown(path, 65534, 65534)
    path.chmod(0o640)
    edit(path, {"modelName": "a", "description": "A", "changes": {}})
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o640)
