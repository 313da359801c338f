"""The declared dependency ranges and the CI entry: what is declared is what is tested."""
from __future__ import annotations

from pathlib import Path

import pytest
import tomli
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

ROOT = Path(__file__).resolve().parent.parent


def locked() -> dict[str, Version]:
    out = {}
    for line in (ROOT / "requirements" / "lock.txt").read_text().splitlines():
        if "==" in line and not line.startswith("#"):
            name, version = line.split(";")[0].strip().split("==")
            out[canonicalize_name(name)] = Version(version)
    return out


def declared() -> list[Requirement]:
    data = tomli.loads((ROOT / "pyproject.toml").read_text())
    return [Requirement(text) for text in data["project"]["dependencies"]]


@pytest.mark.parametrize("req", declared(), ids=lambda r: r.name)
def test_every_lower_bound_is_the_tested_version(req):
    """The suite runs on the locked set; a range may not admit an older, untested version."""
    name = canonicalize_name(req.name)
    version = locked()[name]
    assert req.specifier.contains(version), (str(req), version)
    lower = [Version(s.version) for s in req.specifier if s.operator in (">=", "==", "~=")]
    assert lower, f"{req} has no lower bound"
    assert max(lower) == version, (str(req), version)


def test_ci_builds_with_warnings_as_errors_and_runs_the_readme_test_command():
    script = (ROOT / ".ci" / "run").read_text()
    commands = [line.strip() for line in script.splitlines()
                if line.strip() and not line.startswith(("#", "set ", "cd "))]
    assert commands == ["MORVALINK_WERROR=ON make test"]
    assert "    make test\n" in (ROOT / "README.md").read_text()
    assert "MORVALINK_WERROR=$${MORVALINK_WERROR" in (ROOT / "Makefile").read_text()
