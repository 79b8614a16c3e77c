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

.PHONY: all venv build native-test demo test bench sanitize clean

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

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer. The instrumented modules are
# built in their own folder, never in place, and installed with a copy of the Python sources into
# one tree, so that the suite imports nothing from src/. Python itself is not instrumented: the
# ASan runtime is preloaded (with the C++ runtime, whose exceptions it intercepts), and
# PYTHONMALLOC=malloc sends every object through its allocator. The runtimes preloaded are those
# of the compiler that built the modules, so both are g++'s. Leak detection is off: the
# interpreter keeps much alive at exit. Any report stops the process that made it: ASan writes
# its reports to files, from subprocesses too, printed at the end; UBSan writes to standard
# error, which pytest therefore leaves uncaptured at the descriptor level. ASan keeps its own
# SEGV handler (pytest's faulthandler would otherwise take the signal first and ASan would report
# the re-raise, not the faulting line). SANITIZE_TESTS narrows the run
# (e.g. SANITIZE_TESTS="tests/schedule -x").
# Like the release build, the instrumented one leaves out pybind11's debug check that the GIL is
# held at every reference count change: before Python 3.14 the interpreter ends a daemon thread
# that takes the GIL back during finalisation by unwinding it, and the compiled frames on the way
# drop their references without the GIL (as pybind11's own functions do); the check would turn
# that into std::terminate.
SANITIZE_BUILD := build/sanitize
SANITIZE_SITE := $(CURDIR)/$(SANITIZE_BUILD)/site
SANITIZE_REPORTS := $(CURDIR)/$(SANITIZE_BUILD)/reports
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
SANITIZE_DEFINES := -DPYBIND11_NO_ASSERT_GIL_HELD_INCREF_DECREF
SANITIZE_CXX := g++
SANITIZE_TESTS ?= tests

sanitize: $(VENV)/.deps
	$(CMAKE_CONFIGURE) -B $(SANITIZE_BUILD) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) -DOSTREL_INPLACE=OFF -DOSTREL_ONLY= \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS) $(SANITIZE_DEFINES)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" > /dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	rm -rf $(SANITIZE_SITE) $(SANITIZE_REPORTS)
	cmake --install $(SANITIZE_BUILD) --prefix $(SANITIZE_SITE) > /dev/null
	cd src && find ostrel ostrel_kiv -type f ! -name '*.cpp' ! -name '*.so' ! -path '*/__pycache__/*' \
	  -exec cp --parents -t $(SANITIZE_SITE) {} +
	mkdir -p $(SANITIZE_REPORTS)
	@status=0; \
	PYTHONPATH=$(SANITIZE_SITE) PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$($(SANITIZE_CXX) -print-file-name=libasan.so) $$($(SANITIZE_CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=0:log_path=$(SANITIZE_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q --capture=sys $(SANITIZE_TESTS) || status=$$?; \
	for report in $(SANITIZE_REPORTS)/*; do \
	  [ -f "$$report" ] || continue; echo "== $$report"; cat "$$report"; status=1; \
	done; \
	exit $$status

clean:
	rm -rf build
	find src -name '*.so' -delete
