# One command each from a fresh clone:
#   make test   create .venv, install dependencies, build, run the tests
#   make demo   the same set-up, then run the example analysis
PYTHON ?= $(shell sh tools/find-python.sh)
VENV := .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed

.PHONY: all build test demo bench clean

all: build

$(DEPS): requirements-dev.txt pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	touch $@

build: $(DEPS)
	$(PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) -m quix demo

bench: build
	$(PY) benchmarks/bench_trace.py
	$(PY) benchmarks/bench_newton.py
	$(PY) benchmarks/bench_beta_metrics.py
	$(PY) benchmarks/bench_perturb.py
	$(PY) benchmarks/bench_layer.py
	$(PY) benchmarks/bench_dask.py
	$(PY) benchmarks/bench_coils.py
	$(PY) benchmarks/bench_accuracy.py

clean:
	rm -rf build $(VENV)
