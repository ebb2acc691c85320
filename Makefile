# One command each from a fresh clone:
#   make test            create .venv, install dependencies, build, run the tests
#   make demo            the same set-up, then run the example analysis
#   make check-sanitize  the tests on a build with address and undefined-behaviour checks
#   make check-threads   the threaded kernels on a build with data-race checks
PYTHON ?= $(shell sh tools/find-python.sh)
VENV := .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed

.PHONY: all build test demo bench clean check-sanitize check-threads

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

# Checking builds: each in its own build directory and virtual environment.
# The sanitizer runtime is preloaded into the interpreter (which is not
# instrumented itself), with the C++ runtime (so that the sanitizer finds
# the exception functions it wraps); the first report ends the run with an
# error, printed as it happens (--capture=sys).
# Interpreter and library allocations that live until exit are not leaks of
# ours, so leak detection stays off; the fuzz tests watch memory instead.
SAN_PIP = -m pip install --quiet --disable-pip-version-check
SAN_LIB = $(shell $${CXX:-c++} -print-file-name=lib$(1).so) $(shell $${CXX:-c++} -print-file-name=libstdc++.so.6)
QUIX_FUZZ_EXAMPLES ?= 10

.venv-%/.deps-installed: requirements-dev.txt pyproject.toml
	$(PYTHON) -m venv .venv-$*
	.venv-$*/bin/python $(SAN_PIP) -r requirements-dev.txt
	touch $@

check-sanitize: .venv-asan/.deps-installed
	.venv-asan/bin/python $(SAN_PIP) --no-build-isolation --no-deps \
	  -Cbuild-dir=build/asan -Ccmake.define.QUIX_SANITIZE=address,undefined .
	QUIX_SANITIZER=address QUIX_FUZZ_EXAMPLES=$(QUIX_FUZZ_EXAMPLES) LD_PRELOAD="$(call SAN_LIB,asan)" \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  .venv-asan/bin/python -m pytest -q -p no:cacheprovider --capture=sys tests

check-threads: .venv-tsan/.deps-installed
	.venv-tsan/bin/python $(SAN_PIP) --no-build-isolation --no-deps \
	  -Cbuild-dir=build/tsan -Ccmake.define.QUIX_SANITIZE=thread .
	QUIX_SANITIZER=thread LD_PRELOAD="$(call SAN_LIB,tsan)" TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  .venv-tsan/bin/python -m pytest -q -p no:cacheprovider --capture=sys tests/test_threads.py tests/test_variants.py

clean:
	rm -rf build $(VENV) .venv-asan .venv-tsan
