# Everything a fresh machine needs: `make demo` and `make test` set up the environment first.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev
# ONLY="a.b.c;d.e.f" restricts a build to these modules
ONLY ?=
JOBS ?= $(shell nproc)
# cmake and ninja come from the environment's own packages
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
# This tree's sources come first, also where several work trees share one environment.
export PYTHONPATH := $(CURDIR)/src$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: all venv build native-test demo test bench clean

all: build

$(VENV)/.deps: requirements.txt pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --upgrade pip
	$(PY) -m pip install -r requirements.txt
	# make the source tree importable from the environment, as an editable install would
	echo "$(CURDIR)/src" > $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/ostrel_kiv_src.pth
	touch $@

venv: $(VENV)/.deps

CMAKE_CONFIGURE = cmake -S . -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

# Compiles every extension module in place, beside its source.
build: $(VENV)/.deps
	$(CMAKE_CONFIGURE) -B $(BUILD) -DOSTREL_INPLACE=ON -DOSTREL_ONLY="$(ONLY)" > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

# GoogleTest for the C++ core comes from Debian's packages; only root can install it. Without it
# the core tests are skipped with one line; build/native/.ran marks a run that happened.
GTEST := /usr/include/gtest/gtest.h

native-test: $(VENV)/.deps
	@rm -f build/native/.ran
	@if [ ! -f $(GTEST) ] && [ "$$(id -u)" = 0 ]; then \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev; fi
	@if [ ! -f $(GTEST) ]; then \
	  echo "GoogleTest is missing (libgtest-dev; installing it needs root): C++ core tests skipped."; \
	else \
	  $(CMAKE_CONFIGURE) -B build/native -DOSTREL_NATIVE_TESTS=ON > /dev/null && \
	  cmake --build build/native --target core_tests -j $(JOBS) && \
	  build/native/core_tests && touch build/native/.ran; \
	fi

demo: build
	$(PY) examples/demo.py
	$(PY) examples/search.py
	$(PY) examples/recovery.py

test: build native-test
	$(PY) -m pytest -q tests

bench: build
	$(PY) benchmarks/run.py

clean:
	rm -rf build
	find src -name '*.so' -delete
