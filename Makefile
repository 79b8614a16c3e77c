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

.PHONY: all venv build demo test bench clean

all: build

$(VENV)/.deps: requirements.txt pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.txt
	# make the source tree importable from the environment, as an editable install would
	echo "$(CURDIR)/src" > $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/ostrel_kiv_src.pth
	touch $@

venv: $(VENV)/.deps

# Compiles every extension module in place, beside its source.
build: $(VENV)/.deps
	cmake -S . -B $(BUILD) -G Ninja -DOSTREL_INPLACE=ON -DOSTREL_ONLY="$(ONLY)" -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(PY) examples/demo.py

test: build
	$(PY) -m pytest -q tests

bench: build
	$(PY) benchmarks/run.py

clean:
	rm -rf build
	find src -name '*.so' -delete
