"""dbt sub-command classes."""
from morvalink.cli.dbt.commands import DEFER_ELIGIBLE, NOT_TARGET_ELIGIBLE


def test_command_lists():
    assert DEFER_ELIGIBLE == ["run", "test", "build", "compile", "snapshot"]
    assert NOT_TARGET_ELIGIBLE == ["debug", "deps", "init"]
    assert "seed" not in DEFER_ELIGIBLE and "docs" not in DEFER_ELIGIBLE
    assert "parse" not in NOT_TARGET_ELIGIBLE
