# keyward from a fresh clone:
#   make test          the whole suite (SoftHSM2, pkcs11-spy, the fake provider)
#   make test-asan     the suite with the extension and fake provider under ASan + UBSan
#   make test-providers the operation set on every real provider (NSS, opencryptoki, tpm2-pkcs11
#                      on swtpm, the certificate stores, SoftHSM); installs and starts them and
#                      writes docs/guide/provider-matrix.rst
#   make import-check  build and import the module on Python 3.11 and 3.12 (where found)
#   make demo          run examples/quickstart.py and examples/certificate_authority.py against a
#                      throwaway SoftHSM token
#   make wheel         build the wheel and repair it to a manylinux tag (dist/)
#   make wheel-check   install that wheel in a fresh venv, no compiler on PATH; run the quickstart
#   make windows-check compile every source for 64-bit Windows (zig), the Windows loader included
#   make typecheck     mypy --strict over the examples, README snippets and typed usage; stubtest
#   make docs          the documentation site (build/docs/html), warnings as errors
#   make format-check  clang-format (.clang-format) and ruff (pyproject.toml) find nothing to change
#   make bench         keyward against raw C and PyKCS11, interleaved; writes bench/RESULTS.md
#   make soak          threads, leaks, faults, unload race, pool, fork on SoftHSM and the fake;
#                      bench/SOAK.md
# Each installs what is missing first (`make deps`: Debian packages, as root).
# Extra pytest arguments: make test PYTEST_ARGS="-k session -x"

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := test

ROOT := $(CURDIR)
JOBS := $(shell nproc 2>/dev/null || echo 2)
PYTEST_ARGS ?=
# A last resort against a hung test eating the whole CI budget.
PYTEST_TIMEOUT ?= 900

VENV := .venv
VENV_ASAN := .venv-asan

FAKE_SRC := tests/fake_provider
FAKE_BUILD := build/fake_provider
FAKE_BUILD_ASAN := build/fake_provider-asan

# The sanitizer run: the GCC runtimes preloaded into the (uninstrumented) interpreter, the
# interpreter's allocator switched to malloc so ASan sees every PyMem allocation, leak checks
# off (the interpreter itself keeps memory until exit), UBSan fatal; tests/asan.supp names the
# third-party provider faults that are not keyward's.
ASAN_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1:suppressions=$(ROOT)/tests/asan.supp" \
	UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	PYTHONMALLOC=malloc KEYWARD_SANITIZE=1

.PHONY: deps venv venv-asan install install-asan fake-provider fake-provider-asan test \
	test-providers \
	test-asan import-check demo clean test-tools test-tools-asan

deps:
	@.ci/deps

# --- Python environments ------------------------------------------------------------------
# A venv with what building keyward needs; tool groups come from pyproject.toml's
# optional-dependencies (.ci/requirements), installed again when pyproject.toml changes.
define make_venv
	@if [ ! -x $(1)/bin/python ]; then \
		python=$$(.ci/find-python 3.13); \
		echo "Creating $(1) with $$python"; \
		"$$python" -m venv $(1); \
	fi
	$(call install_groups,$(1),build)
endef

# $(call install_groups,VENV,GROUP)
define install_groups
	@if [ ! -f $(1)/.group-$(2) ] || [ pyproject.toml -nt $(1)/.group-$(2) ]; then \
		echo "Installing the $(2) tools into $(1)"; \
		.ci/requirements $(2) > $(1)/requirements-$(2).txt; \
		$(1)/bin/pip install --quiet -r $(1)/requirements-$(2).txt && touch $(1)/.group-$(2); \
	fi
endef

# $(call build_into,VENV,LOG,EXTRA PIP ARGS): an incremental, non-isolated build (the CMake tree
# in build/ is reused, so a one-line change recompiles one file), printing its progress; the full
# output goes to LOG and its end is shown on failure.
define build_into
	@mkdir -p build; echo "Building keyward into $(1) (log: $(2))"; status=0; \
	$(1)/bin/pip install -v --no-build-isolation --no-deps . $(3) 2>&1 | tee $(2) \
		| { grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] )' || true; } || status=$$?; \
	if [ $$status -ne 0 ]; then tail -n 40 $(2); echo "The build failed: see $(2)"; exit $$status; fi
endef

venv: deps
	$(call make_venv,$(VENV))

venv-asan: deps
	$(call make_venv,$(VENV_ASAN))

test-tools: venv
	$(call install_groups,$(VENV),test)

test-tools-asan: venv-asan
	$(call install_groups,$(VENV_ASAN),test)

# Re-run every time: the build tree in build/ keeps it incremental. With the cryptography extra,
# which keyward.crypto (and the certificate authority demo) use.
install: venv
	$(call install_groups,$(VENV),cryptography)
	$(call build_into,$(VENV),build/install.log,)

install-asan: venv-asan
	$(call build_into,$(VENV_ASAN),build/install-asan.log,-C build-dir=build/asan \
		-C cmake.define.KEYWARD_SANITIZE=ON -C cmake.build-type=Debug)

# --- the fake provider --------------------------------------------------------------------
fake-provider: deps
	@cmake -S $(FAKE_SRC) -B $(FAKE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFAKE_SANITIZE=OFF >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(FAKE_BUILD) -j $(JOBS)

fake-provider-asan: deps
	@cmake -S $(FAKE_SRC) -B $(FAKE_BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DFAKE_SANITIZE=ON \
		>/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(FAKE_BUILD_ASAN) -j $(JOBS)

# --- test runs ----------------------------------------------------------------------------
# -P keeps the source tree's keyward/ (which has no compiled module) off sys.path.
test: install test-tools fake-provider
	KEYWARD_FAKE_PROVIDER=$(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider.so \
	KEYWARD_FAKE_PROVIDER_240=$(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider_240.so \
		$(VENV)/bin/python -P -m pytest --timeout=$(PYTEST_TIMEOUT) $(PYTEST_ARGS)

# The provider tier: the same operation set on every real provider of a Linux machine (SoftHSM,
# NSS softokn directly and through p11-kit, opencryptoki, tpm2-pkcs11 on swtpm, the certificate
# stores), its packages installed by .ci/deps-providers and its daemons started by the tests;
# the outcome is rendered into the guide's provider matrix.
PROVIDER_RESULTS := build/provider-matrix.json

test-providers: install test-tools fake-provider
	@.ci/deps-providers
	rm -f $(PROVIDER_RESULTS)
	KEYWARD_PROVIDER_TIER=1 KEYWARD_PROVIDER_RESULTS=$(ROOT)/$(PROVIDER_RESULTS) \
	KEYWARD_FAKE_PROVIDER=$(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider.so \
	KEYWARD_FAKE_PROVIDER_240=$(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider_240.so \
		$(VENV)/bin/python -P -m pytest --timeout=600 tests/providers $(PYTEST_ARGS)
	$(VENV)/bin/python -P tests/providers/render_matrix.py $(PROVIDER_RESULTS) \
		docs/guide/provider-matrix.rst

test-asan: install-asan test-tools-asan fake-provider-asan
	$(ASAN_ENV) \
	KEYWARD_FAKE_PROVIDER=$(ROOT)/$(FAKE_BUILD_ASAN)/libkeyward_fake_provider.so \
	KEYWARD_FAKE_PROVIDER_240=$(ROOT)/$(FAKE_BUILD_ASAN)/libkeyward_fake_provider_240.so \
		$(VENV_ASAN)/bin/python -P -m pytest --timeout=$(PYTEST_TIMEOUT) $(PYTEST_ARGS)

import-check: deps
	@for version in 3.11 3.12; do \
		if ! python=$$(.ci/find-python $$version 2>/dev/null); then \
			echo "import-check: Python $$version not found, skipped"; continue; \
		fi; \
		venv=build/import-$$version/venv; \
		[ -x $$venv/bin/python ] || "$$python" -m venv $$venv; \
		$$venv/bin/pip install --quiet . -C build-dir=build/import-$$version/build; \
		(cd build && ../$$venv/bin/python -P -c \
			'import sys, keyward, keyward._keyward as m; print("import-check:", sys.version.split()[0], m.__file__)'); \
	done

# --- demo ---------------------------------------------------------------------------------
DEMO_DIR := $(ROOT)/build/demo-tokens
DEMO_LABEL := keyward-demo
DEMO_PIN := 1234
DEMO_SO_PIN := 12345678

demo: install
	@module=$$(.ci/find-softhsm); \
	rm -rf $(DEMO_DIR); mkdir -p $(DEMO_DIR)/tokens; \
	printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
		"$(DEMO_DIR)/tokens" > $(DEMO_DIR)/softhsm2.conf; \
	export SOFTHSM2_CONF=$(DEMO_DIR)/softhsm2.conf; \
	softhsm2-util --init-token --free --label $(DEMO_LABEL) --pin $(DEMO_PIN) \
		--so-pin $(DEMO_SO_PIN) >/dev/null; \
	echo "SoftHSM2: $$module, token \"$(DEMO_LABEL)\" in $(DEMO_DIR)"; \
	export KEYWARD_MODULE=$$module KEYWARD_TOKEN_LABEL=$(DEMO_LABEL) KEYWARD_USER_PIN=$(DEMO_PIN); \
	$(VENV)/bin/python -P examples/quickstart.py; \
	echo; \
	KEYWARD_CA_DIR=$(DEMO_DIR)/ca $(VENV)/bin/python -P examples/certificate_authority.py

# --- wheels -------------------------------------------------------------------------------
# The local wheel, built in isolation like a release, then repaired by auditwheel: it gets the
# most compatible manylinux tag its symbols allow (providers are dlopen()ed, never bundled).
WHEEL_BUILD := build/wheel
WHEEL_CHECK := build/wheel-check

.PHONY: wheel wheel-check

wheel: venv
	$(call install_groups,$(VENV),wheel)
	@rm -rf $(WHEEL_BUILD)/raw dist/keyward-*.whl; mkdir -p dist
	$(VENV)/bin/pip wheel --quiet --no-deps -w $(WHEEL_BUILD)/raw . -C build-dir=$(WHEEL_BUILD)/tree
	PATH="$(ROOT)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair --wheel-dir dist \
		$(WHEEL_BUILD)/raw/keyward-*.whl
	@ls dist/keyward-*manylinux*.whl

# Every source compiled for 64-bit Windows (zig's clang with MinGW headers) with the Windows
# loader in, as the Windows wheel build compiles them; against this interpreter's Python
# headers, which are the same API. Compile only: a link needs Windows' python3.lib.
WINDOWS_CHECK := build/windows-check

.PHONY: windows-check

windows-check: venv
	$(call install_groups,$(VENV),wheel)
	@rm -rf $(WINDOWS_CHECK); mkdir -p $(WINDOWS_CHECK)
	@export include=$$($(VENV)/bin/python -c \
		'import sysconfig; print(sysconfig.get_paths()["include"])'); \
	ls keyward/*.cpp provider/*.cpp tokens/*.cpp marshal/*.cpp operations/*.cpp objects/*.cpp \
		| xargs -P $(JOBS) -I{} sh -c '$(VENV)/bin/python -m ziglang c++ -std=c++20 -Wall \
			-target x86_64-windows-gnu -I. -I"$$include" \
			-c -o $(WINDOWS_CHECK)/$$(echo {} | tr / _).o {}'
	@echo "windows-check: $$(ls $(WINDOWS_CHECK) | wc -l) sources compiled for x86_64-windows"

# A fresh venv, no compiler on PATH, only the repaired wheel offered: then the quickstart.
wheel-check: wheel
	@rm -rf $(WHEEL_CHECK); python=$$(.ci/find-python 3.13); "$$python" -m venv $(WHEEL_CHECK)
	env -i HOME="$$HOME" PATH="$(ROOT)/$(WHEEL_CHECK)/bin" CC=false CXX=false \
		$(WHEEL_CHECK)/bin/pip install --quiet --no-index --only-binary=:all: dist/keyward-*.whl
	.ci/wheel-test $(ROOT) $(ROOT)/$(WHEEL_CHECK)/bin/python

# --- type checks ---------------------------------------------------------------------------
# mypy --strict over what users write (the examples, the code blocks of the README and the
# documentation, and tests/typing, which pins the types users rely on), then stubtest: the stub
# keyward/_keyward.pyi against the built module.
TYPECHECK_DIR := build/typecheck

.PHONY: typecheck

typecheck: install
	$(call install_groups,$(VENV),typecheck)
	@rm -rf $(TYPECHECK_DIR)/snippets
	@$(VENV)/bin/python .ci/snippets $(TYPECHECK_DIR)/snippets README.md \
		$$(find docs -name '*.rst' 2>/dev/null | sort)
	cd $(TYPECHECK_DIR) && $(ROOT)/$(VENV)/bin/python -m mypy --strict \
		$(ROOT)/examples $(ROOT)/tests/typing snippets
	cd $(TYPECHECK_DIR) && $(ROOT)/$(VENV)/bin/python -m mypy.stubtest keyward._keyward \
		--allowlist $(ROOT)/.ci/stubtest-allowlist

# --- format and lint -------------------------------------------------------------------------
# The C++ as .clang-format has it (the fake provider and the bench driver included), and the
# Python as ruff's check and format have it ([tool.ruff] in pyproject.toml). Nothing is
# rewritten: `clang-format -i` and `ruff format` / `ruff check --fix` do that.
CXX_SOURCES = $$(git ls-files '*.cpp' '*.h')

.PHONY: format-check

format-check: venv
	$(call install_groups,$(VENV),lint)
	@command -v clang-format >/dev/null || \
		{ echo "format-check needs clang-format (apt-get install clang-format)"; exit 1; }
	clang-format --dry-run --Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

# --- documentation -----------------------------------------------------------------------
# The guide (docs/guide, whose examples tests/docs runs against SoftHSM) and the reference from
# the installed package's docstrings; every warning is an error.
DOCS_BUILD := build/docs

.PHONY: docs

docs: install
	$(call install_groups,$(VENV),docs)
	$(VENV)/bin/python -P -m sphinx -W --keep-going -q -b html -d $(DOCS_BUILD)/doctrees \
		docs $(DOCS_BUILD)/html
	@echo "docs: $(DOCS_BUILD)/html/index.html"

# --- benchmarks (never part of `make test`) ------------------------------------------------
# The C++ driver, a release build of the fake provider (its zero-cost mode shows keyward's
# own cost), the floor extension (the least a binding does per operation), PyKCS11 for comparison (its column is left out when it does not install), and a
# throwaway SoftHSM token. Fewer rounds or some operations only:
#   make bench BENCH_ROUNDS=3 BENCH_ARGS="--ops sha256_64,random_32"
BENCH_NATIVE_BUILD := build/bench-native
BENCH_FAKE_BUILD := build/bench-fake
BENCH_FLOOR_BUILD := build/bench-floor
BENCH_DIR := $(ROOT)/build/bench-tokens
BENCH_LABEL := keyward-bench
BENCH_PIN := 1234
BENCH_SO_PIN := 12345678
BENCH_ROUNDS ?= 5
BENCH_ARGS ?=

.PHONY: bench bench-native bench-fake bench-floor bench-profile

bench-native: deps
	@cmake -S bench/native -B $(BENCH_NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BENCH_NATIVE_BUILD) -j $(JOBS)

bench-fake: deps
	@cmake -S $(FAKE_SRC) -B $(BENCH_FAKE_BUILD) -DCMAKE_BUILD_TYPE=Release -DFAKE_SANITIZE=OFF \
		>/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BENCH_FAKE_BUILD) -j $(JOBS)

# For the venv's interpreter, which runs the drivers; bench/bench_floor.py imports it from here.
bench-floor: venv
	@cmake -S bench/floor -B $(BENCH_FLOOR_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(ROOT)/$(VENV)/bin/python >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BENCH_FLOOR_BUILD) -j $(JOBS)

bench: install bench-native bench-fake bench-floor
	@$(VENV)/bin/pip install --quiet PyKCS11 || \
		echo "PyKCS11 did not install: its column is left out of the table"
	@module=$$(.ci/find-softhsm); \
	rm -rf $(BENCH_DIR); mkdir -p $(BENCH_DIR)/tokens; \
	printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
		"$(BENCH_DIR)/tokens" > $(BENCH_DIR)/softhsm2.conf; \
	export SOFTHSM2_CONF=$(BENCH_DIR)/softhsm2.conf; \
	softhsm2-util --init-token --free --label $(BENCH_LABEL) --pin $(BENCH_PIN) \
		--so-pin $(BENCH_SO_PIN) >/dev/null; \
	$(VENV)/bin/python bench/run.py --native $(ROOT)/$(BENCH_NATIVE_BUILD)/bench_native \
		--softhsm "$$module" --token $(BENCH_LABEL) --pin $(BENCH_PIN) \
		--fake $(ROOT)/$(BENCH_FAKE_BUILD)/libkeyward_fake_provider.so \
		--rounds $(BENCH_ROUNDS) $(BENCH_ARGS)

# Where keyward's own time goes: each operation on the zero-cost fake provider under callgrind,
# with keyward built with symbols (build/bench-profile); writes bench/PROFILE.md.
#   make bench-profile PROFILE_ARGS="--ops sha256_64:hook,open_close:native"
PROFILE_BUILD := build/bench-profile
PROFILE_ARGS ?=

bench-profile: install bench-fake
	@command -v valgrind >/dev/null || { echo "bench-profile needs valgrind (apt-get install valgrind)"; exit 1; }
	@cmake -S . -B $(PROFILE_BUILD) -DPython_EXECUTABLE=$(ROOT)/$(VENV)/bin/python \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-g" >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(PROFILE_BUILD) -j $(JOBS)
	@rm -rf $(PROFILE_BUILD)/pkg; mkdir -p $(PROFILE_BUILD)/pkg/keyward; \
	cp keyward/*.py $(PROFILE_BUILD)/_keyward*.so $(PROFILE_BUILD)/pkg/keyward/
	PYTHONPATH=$(ROOT)/$(PROFILE_BUILD)/pkg $(VENV)/bin/python bench/profile.py \
		--fake $(ROOT)/$(BENCH_FAKE_BUILD)/libkeyward_fake_provider.so \
		--output bench/PROFILE.md $(PROFILE_ARGS)

# --- soak run (never part of `make test`) ---------------------------------------------------
# Mixed work from many threads on a throwaway SoftHSM token with every result checked, the
# leak loop and the fault matrix on the fake provider, the unload race, pool borrowing and a
# pool across fork() on SoftHSM; prints a table and writes bench/SOAK.md.
# `make soak-short` (about a minute; run by CI) writes build/SOAK-short.md instead.
SOAK_DIR := $(ROOT)/build/soak-tokens
SOAK_THREADS ?= 24
SOAK_SECONDS ?= 60
SOAK_CALLS ?= 100000
SOAK_ARGS ?=

.PHONY: soak soak-short

soak: install fake-provider
	@module=$$(.ci/find-softhsm); \
	rm -rf $(SOAK_DIR); mkdir -p $(SOAK_DIR)/tokens; \
	printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
		"$(SOAK_DIR)/tokens" > $(SOAK_DIR)/softhsm2.conf; \
	export SOFTHSM2_CONF=$(SOAK_DIR)/softhsm2.conf; \
	softhsm2-util --init-token --free --label keyward-soak --pin 1234 --so-pin 12345678 \
		>/dev/null; \
	$(VENV)/bin/python -P bench/soak.py --softhsm "$$module" --token keyward-soak --pin 1234 \
		--fake $(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider.so --threads $(SOAK_THREADS) \
		--seconds $(SOAK_SECONDS) --calls $(SOAK_CALLS) $(SOAK_ARGS)

soak-short:
	@$(MAKE) --no-print-directory soak SOAK_THREADS=8 SOAK_SECONDS=30 SOAK_CALLS=10000 \
		SOAK_ARGS="--short --output $(ROOT)/build/SOAK-short.md"

clean:
	rm -rf build $(VENV) $(VENV_ASAN)
