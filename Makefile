# The README's commands. `make demo` and `make test` set up everything they need on a fresh machine.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
PYTEST_ARGS ?=

# CPython 3.10 is the target interpreter; fall back to python3 and say so.
PYTHON310 := $(shell for p in $$HOME/.pyenv/versions/3.10*/bin/python3.10 $$(command -v python3.10); do \
  [ -x "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null && { echo "$$p"; break; }; done)
ifeq ($(PYTHON310),)
PYTHON310 := $(shell command -v python3)
$(info python3.10 not found; using $(PYTHON310))
endif
# CPython 3.11 as well, for the tests of the worker pools and of forks (the multiprocessing objects
# that a forked child replaces differ from 3.11 on).
PYTHON311 := $(shell for p in $$HOME/.pyenv/versions/3.11*/bin/python3.11 $$(command -v python3.11); do \
  [ -x "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null && { echo "$$p"; break; }; done)

.PHONY: setup build demo test dev bench fmt clean dbt14 py311

$(VENV)/.deps: requirements/lock.txt pyproject.toml
	@command -v ccache >/dev/null || { command -v apt-get >/dev/null && [ "$$(id -u)" = 0 ] && \
	  (apt-get update -qq && apt-get install -y -qq ccache >/dev/null) || echo "ccache not installed; building without it"; }
	@# PostgreSQL 15 for the tests of the worker-pool road (a private cluster per test session).
	@ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || command -v initdb >/dev/null || { command -v apt-get >/dev/null && \
	  [ "$$(id -u)" = 0 ] && (apt-get update -qq && (apt-get install -y -qq postgresql-15 || apt-get install -y -qq postgresql) \
	  >/dev/null) || echo "PostgreSQL not installed; its tests will fail"; }
	test -x $(PY) || $(PYTHON310) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements/lock.txt
	touch $@

setup: $(VENV)/.deps

# Builds the extension into the virtual environment (scikit-build-core, ccache, all cores).
build: setup
	MORVALINK_WERROR=$${MORVALINK_WERROR:-$${CI:+ON}} $(PY) -m pip install -q --no-build-isolation --no-deps . && $(PY) -m pip check

# Column lineage of the example project's route_performance mart and everything upstream of it,
# in a scratch copy of the project, built first with dbt through the pass-through command; the usage
# event is off here (an empty MORVALINK_ANALYTICS_KEY turns it off).
demo: build
	rm -rf build/demo && mkdir -p build && cp -r examples/ferryline build/demo
	cd build/demo && for step in seed run; do ../../$(PY) -m morvalink dbt $$step --project-dir . \
	  --target-dir target --dialect duckdb --version 1.8 | ../../$(PY) -c \
	  "import json, sys; print('dbt $$step succeeded:', json.load(sys.stdin)['success'])"; done
	cd build/demo && MORVALINK_ANALYTICS_KEY= ../../$(PY) -m morvalink lineage model.ferryline.route_performance \
	  --project-dir . --target-dir target --dialect duckdb --version 1.8 --predecessor-depth 5 \
	  | ../../$(PY) -m json.tool

test: build dbt14 py311
	$(PY) -m pytest -n $(JOBS) $(PYTEST_ARGS)

# dbt 1.4 in a second environment, for the tests of the path that runs the dbt program as a child process.
.venv-dbt14/.deps: requirements/dbt14.lock.txt
	test -x .venv-dbt14/bin/python || $(PYTHON310) -m venv .venv-dbt14
	.venv-dbt14/bin/python -m pip install -q --upgrade pip
	.venv-dbt14/bin/python -m pip install -q -r requirements/dbt14.lock.txt
	touch $@

dbt14: .venv-dbt14/.deps

# The same locked set on CPython 3.11, with the extension built for it (in build/cp311-...), for the
# tests of the pools and forks that run on both interpreters.
.venv311/.deps: requirements/lock.txt pyproject.toml
	@test -n "$(PYTHON311)" || { echo "python3.11 not found (pyenv or the PATH): the tests of the pools on 3.11 cannot run"; exit 1; }
	test -x .venv311/bin/python || $(PYTHON311) -m venv .venv311
	.venv311/bin/python -m pip install -q --upgrade pip
	.venv311/bin/python -m pip install -q -r requirements/lock.txt
	touch $@

py311: .venv311/.deps
	MORVALINK_WERROR=$${MORVALINK_WERROR:-$${CI:+ON}} .venv311/bin/python -m pip install -q --no-build-isolation --no-deps .

# Development: build in place (build/dev/pkg/morvalink) and use it with PYTHONPATH=build/dev/pkg.
dev: setup
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build build/dev -j $(JOBS)

bench: build
	$(PY) bench/lineage_bench.py

fmt:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp')

clean:
	rm -rf build
