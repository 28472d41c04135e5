# make edges: run the edge detector on a photo.  make test: every test.
SHELL := /bin/bash
.DEFAULT_GOAL := help

VENV     := .venv
PY       := $(VENV)/bin/python
STAMP    := $(VENV)/.kalvexon-installed
SOURCES  := $(shell find tensor filters imageio pipeline bindings python -type f 2>/dev/null) CMakeLists.txt pyproject.toml
JOBS     ?= $(shell nproc)
CPPBUILD := build/cpp
CXXFILES  = $(shell find tensor filters imageio pipeline bindings bench tests -name '*.cpp' -o -name '*.h' | sort)

# Empty settings leave the command line's defaults, the recommended mode;
# STEPS=1 asks for the single steps' map.
IMAGE ?=
OUT   ?= edges.png
LOW   ?=
HIGH  ?=
BLUR  ?=
STEPS ?=

.PHONY: help setup build edges test test-cpp test-python bench quality accuracy lint clean wheel

help:
	@echo "make edges   run the edge detector (IMAGE=... OUT=... LOW=... HIGH=... BLUR=... STEPS=1)"
	@echo "make test    build and run the C++ and Python tests"
	@echo "make bench   benchmarks against OpenCV"
	@echo "make quality outlines found on synthetic pictures, against OpenCV and scikit-image (QUALITY_ARGS=--quick)"
	@echo "make accuracy subpixel placement of contours on exactly drawn shapes (ACCURACY_ARGS=--quick, --set fit)"
	@echo "make lint    ruff, mypy and clang-format checks (changes nothing)"
	@echo "make wheel   self-contained manylinux wheels for CPython 3.14t and 3.14 into dist/"

setup:
	@bash scripts/setup.sh

# Installs the package (both native modules and the kalvexon package) into the
# venv; the CMake tree under build/ makes rebuilds incremental.
$(STAMP): $(SOURCES) scripts/setup.sh scripts/opencv.sh LICENSE
	@bash scripts/setup.sh
	@echo "build: installing kalvexon into $(VENV)"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps . 2>&1 | grep -v 'is ignored: it is neither' ; test $${PIPESTATUS[0]} -eq 0
	@touch $@

build: setup $(STAMP)

edges: build
	@bash scripts/edges.sh "$(IMAGE)" "$(OUT)" "$(LOW)" "$(HIGH)" "$(BLUR)" "$(STEPS)"

test: test-cpp test-python

test-cpp: setup
	@cmake -S . -B $(CPPBUILD) -DKALVEXON_MODULE=OFF -DKALVEXON_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(CPPBUILD) -j $(JOBS)
	@cd $(CPPBUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@bash scripts/with-display.sh $(PY) -m pytest

# Wheels for both interpreters, each with the libraries it loads (Qt aside).
wheel:
	@bash scripts/wheel.sh

bench: build
	@bash scripts/bench.sh

# The boundary benchmark: writes docs/quality.md and docs/quality.png (not
# with --quick). Its scikit-image and matplotlib come from the quality group.
QUALITY_ARGS ?=
quality: build
	@KALVEXON_GROUPS=quality bash scripts/setup.sh
	@scripts/python bench/quality.py $(QUALITY_ARGS)

# The subpixel accuracy benchmark, after the estimators of the peak across
# straight edges (bench/peaks.py): writes docs/accuracy.md and
# docs/accuracy.png (not with --quick, nor with --set fit). Its matplotlib,
# and the scipy the pixel map's topology count labels with, come from the
# quality group.
ACCURACY_ARGS ?=
accuracy: build
	@KALVEXON_GROUPS=quality bash scripts/setup.sh
	@scripts/python bench/peaks.py
	@scripts/python bench/accuracy.py $(ACCURACY_ARGS)

# ruff and mypy --strict with the settings of pyproject.toml, clang-format
# with .clang-format; every check runs, and any finding fails the target.
lint: setup
	@status=0; \
	$(PY) -m ruff check . || status=1; \
	$(PY) -m ruff format --check . || status=1; \
	$(PY) -m mypy || status=1; \
	clang-format --dry-run -Werror $(CXXFILES) || status=1; \
	exit $$status

clean:
	rm -rf build $(VENV)

# --- Reliability checks ------------------------------------------------------
.PHONY: sanitize tsan valgrind leaks fuzz

# ASan + UBSan build of the C++ tests and both modules (build/asan); runs the
# C++ suite and the Python suites that reach native code against it.
sanitize: setup
	@bash scripts/sanitize.sh

# ThreadSanitizer build of the fused road's C++ tests (build/tsan).
tsan: setup
	@bash scripts/tsan.sh

# memcheck over the C++ suite and one call of every Python function per path.
valgrind: build
	@bash scripts/valgrind.sh

# 100 000 calls over every Python function; RSS and allocated-block growth.
leaks: build
	@bash scripts/with-display.sh $(PY) tests/stress/leaks.py

# libFuzzer harnesses of tests/fuzz, FUZZ_SECONDS (default 60) each.
fuzz:
	@bash scripts/fuzz.sh

# --- Wheels where nothing else is ---------------------------------------------
.PHONY: wheel-test

# Each wheel of dist/ installed in a minimal Debian root (scripts/clean-root.sh,
# made once) with no network, checked bit for bit against this tree's build.
wheel-test: wheel
	@bash scripts/wheel-test.sh
