# Everything a fresh machine needs: `make test` and `make demo`.
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     := build/py
ASAN      := build/asan
BENCHDIR  := build/bench
JOBS      ?= $(shell nproc)
CMAKE     := $(abspath $(VENV)/bin/cmake)
CTEST     := $(abspath $(VENV)/bin/ctest)

SANITIZE  := build/sanitize
TSAN      := build/tsan
NINJA     := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

.PHONY: bootstrap build test test-cpp test-python test-asan test-sanitize bench clean format format-check

bootstrap:
	@scripts/bootstrap.sh gtest

# Builds with pip into $(BUILD) (CORVANE_TESTS=$(1)) and installs the module into the venv. pip runs
# verbosely into $(BUILD)/build.log, of which the build's progress lines are shown; on a failure, the
# end of the log.
define pip_build
@mkdir -p $(BUILD); start=$$SECONDS; set -o pipefail; \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation -Cbuild-dir=$(BUILD) \
	    -Ccmake.define.CORVANE_TESTS=$(1) -Ccmake.define.CORVANE_WERROR=ON . 2>&1 | tee $(BUILD)/build.log \
	  | grep --line-buffered -E '^ *(\[[0-9]+/[0-9]+\] |ninja: no work)' \
	  || { echo "== The build failed; the end of $(BUILD)/build.log:"; tail -n 40 $(BUILD)/build.log; exit 1; }; \
	  echo "== Installed _corvane_native into $(VENV) in $$((SECONDS - start)) s"
endef

# Incremental: scikit-build-core keeps its CMake tree in $(BUILD); the module and the C++ tests
# are built there and the module is installed into the venv.
build: SHELL := /bin/bash
build: bootstrap
	@echo "== Building the _corvane_native module and the C++ tests in $(BUILD) (JOBS=$(JOBS))"
	$(call pip_build,ON)

test-cpp: build
	@cd $(BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

test-python: build
	@CORVANE_BINDING_PROBE_DIR=$(abspath $(BUILD))/binding_probe $(PY) -m pytest -q tests/python

# ctest in the build tree $(1) with the extra arguments $(2); the whole log is shown only on a failure.
run_ctest = cd $(1) && $(CTEST) --output-on-failure -j $(JOBS) $(2) > ctest.log 2>&1; status=$$?; \
  if [ $$status -ne 0 ]; then cat ctest.log; else grep -E 'tests passed|Total Test time' ctest.log; fi; exit $$status

test: build
	@echo "== C++ tests (ctest)"
	@$(call run_ctest,$(BUILD))
	@echo "== Python tests (pytest)"
	@CORVANE_BINDING_PROBE_DIR=$(abspath $(BUILD))/binding_probe $(PY) -m pytest -q tests/python

# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (the core only).
test-asan: bootstrap
	@$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_MODULE=OFF -DCORVANE_TESTS=ON -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
	@$(CMAKE) --build $(ASAN) -j $(JOBS)
	@$(call run_ctest,$(ASAN))

# The pytest suite against the module built with AddressSanitizer and UndefinedBehaviorSanitizer, then
# the C++ suites labelled "threaded" under ThreadSanitizer. Both builds use -O1 to keep them quick. The
# interpreter itself is not instrumented, so the ASan runtime (and libstdc++, whose throws ASan must
# intercept) are preloaded; leaks are not checked, since the interpreter keeps memory until exit.
test-sanitize: bootstrap
	@echo "== Python tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
	@$(CMAKE) -S . -B $(SANITIZE) $(NINJA) -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCORVANE_TESTS=ON -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
	@$(CMAKE) --build $(SANITIZE) -j $(JOBS) --target _corvane_native _corvane_binding_probe >/dev/null
	@LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 CORVANE_SANITIZED=1 \
	  PYTHONPATH=$(abspath $(SANITIZE)) CORVANE_BINDING_PROBE_DIR=$(abspath $(SANITIZE))/binding_probe \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python
	@echo "== Threaded C++ tests (ThreadSanitizer)"
	@$(CMAKE) -S . -B $(TSAN) $(NINJA) -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 \
	  -DCORVANE_MODULE=OFF -DCORVANE_TESTS=ON -DCORVANE_SANITIZE_THREAD=ON -DCORVANE_WERROR=ON >/dev/null
	@$(CMAKE) --build $(TSAN) -j $(JOBS) --target corvane_threaded_tests >/dev/null
	@export TSAN_OPTIONS=halt_on_error=1; $(call run_ctest,$(TSAN),-L threaded)

# C++ benchmarks of the core, then the Python benchmarks of the module (each prints per-bar or
# per-call figures; nothing here asserts a time).
bench: build
	@scripts/bootstrap.sh benchmark
	@$(CMAKE) -S . -B $(BENCHDIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DCORVANE_MODULE=OFF -DCORVANE_BENCH=ON -DCORVANE_WERROR=ON >/dev/null
	@$(CMAKE) --build $(BENCHDIR) -j $(JOBS)
	@for b in $(BENCHDIR)/corvane_bench_*; do [ ! -x "$$b" ] || "$$b" || exit 1; done
	@for s in bench/*.py; do echo "== $$s"; $(PY) "$$s" || exit 1; done

clean:
	rm -rf build

# C++ formatting by the clang-format pinned in requirements-dev.txt, so every machine formats alike.
FORMAT_SOURCES = $(shell find src tests bench -name '*.cpp' -o -name '*.hpp')
format: bootstrap
	@$(VENV)/bin/clang-format -i $(FORMAT_SOURCES)

format-check: bootstrap
	@$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_SOURCES)

# The module alone, as the demo needs it: no C++ tests, so no GoogleTest either. It is built in the same
# $(BUILD) tree as `make build`, with the tests switched off, so the two share every object: after
# `make demo`, `make test` compiles only the tests, and after `make test`, `make demo` compiles nothing.
module: SHELL := /bin/bash
module:
	@scripts/bootstrap.sh
	@echo "== Building the _corvane_native module in $(BUILD) (no C++ tests; JOBS=$(JOBS))"
	$(call pip_build,OFF)

# The example strategy on a synthetic market (examples/ma_crossover.py; pass CSV paths to it for your own bars).
.PHONY: demo module
demo: module
	@$(PY) examples/ma_crossover.py
