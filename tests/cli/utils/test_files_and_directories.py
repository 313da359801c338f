"""Paths, the scoped working directory, JSON files and preserved state."""
import os
import stat

import orjson
import pytest

from conftest import run_python_in_c_locale
from morvalink.cli.utils.files_and_directories import (adjust_path, cd, escape_path_for_os,
                                                       load_orjson, preserve_directory_state,
                                                       preserve_file_state, save_orjson)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


@pytest.mark.parametrize("path, expected", [
    ("", "{cwd}"), ("a//b/./c/", "{cwd}/a/b/c"), ("/a/../..", "/"), ("//x", "//x"),
    ("///x", "/x"), ("~", "/home/u"), ("~/a/../b", "/home/u/b"),
    ("~nosuchuser_zz/x", "{cwd}/~nosuchuser_zz/x"), ("a/~/b", "{cwd}/a/~/b"),
])
def test_adjust_path(in_tmp, monkeypatch, path, expected):
    monkeypatch.setenv("HOME", "/home/u/")
    assert adjust_path(path) == expected.format(cwd=in_tmp)


def test_adjust_path_rejects_non_text():
    with pytest.raises(TypeError):
        adjust_path(5)


def test_escape_path_for_os_is_identity():
    p = 'a b\\c"d\'e'
    assert escape_path_for_os(p) is p


def test_cd_restores_after_success_and_error(tmp_path, in_tmp):
    sub = tmp_path / "sub"
    sub.mkdir()
    with cd(str(sub)):
        assert os.getcwd() == str(sub)
        with cd(".."):
            assert os.getcwd() == in_tmp
        assert os.getcwd() == str(sub)
    assert os.getcwd() == in_tmp
    with pytest.raises(KeyError):
        with cd("sub"):
            raise KeyError("inside")
    assert os.getcwd() == in_tmp


def test_cd_to_missing_directory_runs_nothing(in_tmp):
    ran = []
    with pytest.raises(FileNotFoundError):
        with cd("~"):  # no home expansion: a folder literally named "~"
            ran.append(1)
    assert ran == [] and os.getcwd() == in_tmp


def test_save_orjson_is_compact_utf8(tmp_path):
    path = tmp_path / "doc.json"
    save_orjson(str(path), {"a": 1, "b": [True, None]})
    assert path.read_bytes() == b'{"a":1,"b":[true,null]}' and len(path.read_text()) == 23
    save_orjson(str(path), {"t": "é", "z": 1, "a": 2})
    assert path.read_bytes() == '{"t":"é","z":1,"a":2}'.encode("utf-8")
    assert list(load_orjson(str(path))) == ["t", "z", "a"]


# (file name, text before, code that works on the file named by sys.argv[1], text after)
UTF8_WHATEVER_THE_LOCALE = [
    pytest.param("doc.json", '{"name":"café ✓"}',
                 "import sys\nfrom morvalink.cli.utils.files_and_directories import load_orjson, save_orjson\n"
                 "d = load_orjson(sys.argv[1]); d['x'] = '\\u00fc'; save_orjson(sys.argv[1], d)\n",
                 '{"name":"café ✓","x":"ü"}', id="json-files"),
    pytest.param("schema.yml", "name: café ✓\n",
                 "import sys, pathlib\nfrom morvalink.cli.utils.files_and_directories import preserve_file_state\n"
                 "p = pathlib.Path(sys.argv[1])\n"
                 "preserve_file_state(sys.argv[1])(lambda: p.write_bytes(b'changed'))()\n",
                 "name: café ✓\n", id="preserve_file_state-restores"),
]


@pytest.mark.parametrize("name, before, code, after", UTF8_WHATEVER_THE_LOCALE)
def test_files_are_utf8_whatever_the_locale(tmp_path, name, before, code, after):
    path = tmp_path / name
    path.write_bytes(before.encode("utf-8"))
    proc = run_python_in_c_locale(code, path)
    assert proc.returncode == 0, proc.stderr
    assert path.read_bytes() == after.encode("utf-8")


def test_failed_save_leaves_the_old_file(tmp_path):
    path = tmp_path / "catalog.json"
    path.write_text('{"old":true}')
    with pytest.raises(TypeError):
        save_orjson(str(path), {"bad": object()})
    assert path.read_text() == '{"old":true}'
    assert os.listdir(tmp_path) == ["catalog.json"]


def test_interrupted_write_leaves_the_old_file(tmp_path, monkeypatch):
    path = tmp_path / "catalog.json"
    path.write_text('{"old":true}')
    os.chmod(path, 0o640)

    def broken_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", broken_fsync)
    with pytest.raises(OSError):
        save_orjson(str(path), {"new": list(range(1000))})
    assert path.read_text() == '{"old":true}'
    assert os.listdir(tmp_path) == ["catalog.json"]
    monkeypatch.undo()
    save_orjson(str(path), {"new": 1})
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640  # permissions kept across the rename


def test_save_orjson_into_missing_folder_fails(tmp_path):
    with pytest.raises(FileNotFoundError):
        save_orjson(str(tmp_path / "nope" / "x.json"), {})


@pytest.mark.parametrize("content", [b"", b"{bad", b'{"a":1}{"b":2}'])
def test_load_orjson_rejects_invalid_documents(tmp_path, content):
    path = tmp_path / "x.json"
    path.write_bytes(content)
    with pytest.raises(orjson.JSONDecodeError):
        load_orjson(str(path))


def test_load_orjson_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_orjson(str(tmp_path / "missing.json"))


def test_preserve_file_state(tmp_path):
    path = tmp_path / "profiles.yml"
    path.write_text("a: 1\n")

    @preserve_file_state(str(path))
    def rewrite(text, *, suffix=""):
        """Rewrites the file."""
        path.write_text(text + suffix)
        return "done"

    assert rewrite.__name__ == "rewrite" and rewrite.__doc__ == "Rewrites the file."
    assert rewrite("b: 2", suffix="\n") == "done"
    assert path.read_text() == "a: 1\n"

    mtime = os.stat(path).st_mtime_ns
    os.utime(path, ns=(mtime - 10**9, mtime - 10**9))
    assert preserve_file_state(str(path))(lambda: 7)() == 7
    assert os.stat(path).st_mtime_ns == mtime - 10**9  # nothing written back

    preserve_file_state(str(path))(path.unlink)()
    assert not path.exists()


def test_preserve_file_state_does_not_restore_after_an_error(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("old")

    def fail():
        path.write_text("new")
        raise RuntimeError("x")

    with pytest.raises(RuntimeError):
        preserve_file_state(str(path))(fail)()
    assert path.read_text() == "new"


@pytest.mark.parametrize("raises", [False, True])
@pytest.mark.parametrize("trailing", ["", "/"])
def test_preserve_directory_state(tmp_path, raises, trailing):
    tree = tmp_path / "target"
    (tree / "sub").mkdir(parents=True)
    (tree / "keep.txt").write_text("keep")
    (tree / "sub" / "change.txt").write_text("before")
    (tree / "gone.txt").write_text("gone")

    def mess(value):
        (tree / "new.txt").write_text("new")
        (tree / "sub" / "change.txt").write_text("after")
        (tree / "gone.txt").unlink()
        if raises:
            raise ValueError("failed")
        return value

    wrapped = preserve_directory_state(str(tree) + trailing)(mess)
    if raises:
        with pytest.raises(ValueError):
            wrapped(1)
    else:
        assert wrapped(1) == 1
    files = sorted(str(p.relative_to(tree)) for p in tree.rglob("*"))
    assert files == ["gone.txt", "keep.txt", "sub", "sub/change.txt"]
    assert (tree / "sub" / "change.txt").read_text() == "before"
    assert os.listdir(tmp_path) == ["target"]


def test_a_new_json_file_gets_the_umask_mode_and_an_old_one_keeps_its_own(tmp_path):
    old_mask = os.umask(0o022)
    try:
        new = tmp_path / "new.json"
        save_orjson(str(new), {})
        kept = tmp_path / "kept.json"
        kept.write_text("{}")
        kept.chmod(0o640)
        save_orjson(str(kept), {"a": 1})
    finally:
        os.umask(old_mask)
    assert (new.stat().st_mode & 0o777, kept.stat().st_mode & 0o777) == (0o644, 0o640)


def test_a_failed_restore_names_the_error_it_followed(tmp_path):
    import shutil
    tree = tmp_path / "target"
    tree.mkdir()

    def fail():
        for backup in tmp_path.glob("morvalink_backup_*"):
            shutil.rmtree(backup)  # the put-back has nothing to copy back
        raise ValueError("first")

    with pytest.raises(FileNotFoundError) as info:
        preserve_directory_state(str(tree))(fail)()
    assert isinstance(info.value.__context__, ValueError)
