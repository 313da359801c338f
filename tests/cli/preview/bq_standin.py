"""A small stand-in for BigQuery: the client object that dbt's connection holds (dry-run jobs with
bytes, tables with a schema, rows as frames) and the few names of the client library we call."""
from __future__ import annotations

import sys
import types

import pandas as pd


class Field:
    def __init__(self, name, field_type, fields=()):
        self.name, self.field_type, self.fields = name, field_type, list(fields)


class Table:
    def __init__(self, schema=(), table_type="TABLE", rows=None):
        self.schema, self.table_type = list(schema), table_type
        self.rows = rows if rows is not None else pd.DataFrame({"a": [1, 2]})


class Job:
    def __init__(self, total_bytes_processed=None, frame=None):
        self.total_bytes_processed = total_bytes_processed
        self._frame = frame

    def to_dataframe(self):
        return self._frame


class Rows:
    def __init__(self, frame):
        self._frame = frame

    def to_dataframe(self):
        return self._frame


class Client:
    """Answers dry runs with `bytes_for`, tables from `tables`; records every call."""

    def __init__(self, tables=None, bytes_for=None, error=None, storage=None):
        self.tables = tables or {}
        self.bytes_for = bytes_for
        self.error = error
        self.storage = storage
        self.calls = []

    def query(self, sql, job_config=None):
        self.calls.append(("query", sql, job_config))
        if self.error:
            raise self.error
        if "INFORMATION_SCHEMA.TABLE_STORAGE" in sql:
            return Job(frame=self.storage.get(sql.split("`.`")[1].split("`")[0], pd.DataFrame(
                columns=["dataset_id", "table_id", "total_rows"])))
        if job_config is not None and job_config.kw.get("dry_run"):
            return Job(total_bytes_processed=self.bytes_for)
        return Job(frame=pd.DataFrame({"sql": [sql]}))

    def get_table(self, table_id):
        self.calls.append(("get_table", table_id))
        if self.error:
            raise self.error
        key = table_id if isinstance(table_id, str) else table_id.key
        return self.tables[key]

    def list_rows(self, table):
        self.calls.append(("list_rows",))
        return Rows(table.rows)


class QueryJobConfig:
    def __init__(self, **kw):
        self.kw = kw


class TableReference:
    def __init__(self, key):
        self.key = key


class DatasetReference:
    def __init__(self, project, dataset):
        self.project, self.dataset = project, dataset

    def table(self, table_id):
        return TableReference(f"{self.project}.{self.dataset}.{table_id}")


def install_library(monkeypatch):
    """google.cloud.bigquery as far as the checks use it."""
    import google.protobuf  # noqa: F401  (the real namespace package stays as it is)
    cloud = types.ModuleType("google.cloud")
    bigquery = types.ModuleType("google.cloud.bigquery")
    bigquery.QueryJobConfig = QueryJobConfig
    bigquery.DatasetReference = DatasetReference
    monkeypatch.setitem(sys.modules, "google.cloud", cloud)
    monkeypatch.setitem(sys.modules, "google.cloud.bigquery", bigquery)


def connect_to(monkeypatch, client):
    """dbt's connection, when it opens, holds `client` as its handle (in place of a warehouse)."""
    from dbt.adapters.contracts.connection import ConnectionState
    from dbt.adapters.duckdb.connections import DuckDBConnectionManager

    def open_(cls, connection):
        connection.handle = client
        connection.state = ConnectionState.OPEN
        return connection

    monkeypatch.setattr(DuckDBConnectionManager, "open", classmethod(open_))
