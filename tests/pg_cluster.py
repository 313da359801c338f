"""A private PostgreSQL cluster for tests and benchmarks: initdb and pg_ctl on a free port of
127.0.0.1, run as an unprivileged user when the caller is root; removed when stopped."""
from __future__ import annotations

import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path


def _bin_dir() -> Path:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), reverse=True)
    if found:
        return Path(found[0]).parent
    initdb = shutil.which("initdb")
    if initdb:
        return Path(initdb).resolve().parent
    raise RuntimeError("PostgreSQL is not installed (no initdb); `make setup` installs it")


# Stops the cluster once the process that started it is gone (an interrupted test session).
_WATCHDOG = """
import os, shutil, subprocess, sys, time
pid, run_as, pg_ctl, data, base = int(sys.argv[1]), sys.argv[2].split(), *sys.argv[3:6]
while True:
    try:
        os.kill(pid, 0)
    except OSError:
        break
    time.sleep(1)
if os.path.isdir(data):
    subprocess.run([*run_as, pg_ctl, "-D", data, "-m", "immediate", "-w", "stop"], capture_output=True)
shutil.rmtree(base, ignore_errors=True)
"""


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgCluster:
    """start() -> the cluster running; stop() -> stopped and its files gone."""

    user = "postgres"
    database = "morvalink"

    def __init__(self) -> None:
        self.bin = _bin_dir()
        self.base = Path(tempfile.mkdtemp(prefix="morvalink-pg-"))
        self.data = self.base / "data"
        self.port = _free_port()
        self.host = "127.0.0.1"
        self._as = []
        if os.geteuid() == 0:
            # The server refuses to run as root: the cluster belongs to `nobody`.
            owner = pwd.getpwnam("nobody")
            os.chown(self.base, owner.pw_uid, owner.pw_gid)
            self._as = ["runuser", "-u", "nobody", "--"]

    def _run(self, *args: str) -> None:
        proc = subprocess.run([*self._as, *args], capture_output=True, text=True, cwd=self.base)
        if proc.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {proc.stdout}{proc.stderr}")

    def start(self) -> "PgCluster":
        self._run(str(self.bin / "initdb"), "-D", str(self.data), "-U", self.user, "--auth=trust",
                  "--encoding=UTF8", "--no-locale", "--no-sync")
        opts = (f"-p {self.port} -k {self.base} -c listen_addresses={self.host} -c fsync=off "
                "-c synchronous_commit=off -c full_page_writes=off -c max_connections=100")
        self._run(str(self.bin / "pg_ctl"), "-D", str(self.data), "-o", opts,
                  "-l", str(self.base / "server.log"), "-w", "start")
        subprocess.Popen([sys.executable, "-c", _WATCHDOG, str(os.getpid()), " ".join(self._as),
                          str(self.bin / "pg_ctl"), str(self.data), str(self.base)],
                         start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._run(str(self.bin / "psql"), "-h", self.host, "-p", str(self.port), "-U", self.user,
                  "-d", "postgres", "-q", "-c", f"create database {self.database}")
        return self

    def stop(self) -> None:
        try:
            self._run(str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "-w", "stop")
        finally:
            shutil.rmtree(self.base, ignore_errors=True)

    def profile(self, profile: str, schema: str, threads: int = 4) -> str:
        """profiles.yml text for a dbt project of this cluster."""
        return (f"{profile}:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n"
                f"      host: {self.host}\n      port: {self.port}\n      user: {self.user}\n"
                f"      password: ''\n      dbname: {self.database}\n      schema: {schema}\n"
                f"      threads: {threads}\n")
