# keyward from a fresh clone:
#   make test          the whole suite (SoftHSM2, pkcs11-spy, the fake provider)
#   make test-asan     the suite with the extension and fake provider under ASan + UBSan
#   make import-check  build and import the module on Python 3.11 and 3.12 (where found)
#   make demo          run examples/quickstart.py and examples/certificate_authority.py against a
#                      throwaway SoftHSM token
#   make bench         keyward against raw C and PyKCS11, interleaved; writes bench/RESULTS.md
#   make soak          threads, leak loop and fault matrix on SoftHSM and the fake; bench/SOAK.md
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
TEST_TOOLS := pytest pytest-timeout cryptography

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
	test-asan import-check demo clean

deps:
	@.ci/deps

# --- Python environments ------------------------------------------------------------------
define make_venv
	@if [ ! -x $(1)/bin/python ]; then \
		python=$$(.ci/find-python 3.13); \
		echo "Creating $(1) with $$python"; \
		"$$python" -m venv $(1); \
	fi
	@if [ ! -f $(1)/.test-tools ]; then \
		$(1)/bin/pip install --quiet $(TEST_TOOLS) && touch $(1)/.test-tools; \
	fi
endef

venv: deps
	$(call make_venv,$(VENV))

venv-asan: deps
	$(call make_venv,$(VENV_ASAN))

# Re-run every time: the build tree in build/ keeps it incremental. With the cryptography extra,
# which keyward.crypto (and the certificate authority demo) use.
install: venv
	$(VENV)/bin/pip install --quiet ".[cryptography]"

install-asan: venv-asan
	$(VENV_ASAN)/bin/pip install --quiet . -C build-dir=build/asan \
		-C cmake.define.KEYWARD_SANITIZE=ON -C cmake.build-type=Debug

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
test: install fake-provider
	KEYWARD_FAKE_PROVIDER=$(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider.so \
	KEYWARD_FAKE_PROVIDER_240=$(ROOT)/$(FAKE_BUILD)/libkeyward_fake_provider_240.so \
		$(VENV)/bin/python -P -m pytest --timeout=$(PYTEST_TIMEOUT) $(PYTEST_ARGS)

test-asan: install-asan fake-provider-asan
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

# --- benchmarks (never part of `make test`) ------------------------------------------------
# The C++ driver and a release build of the fake provider (its zero-cost mode shows keyward's
# own cost), PyKCS11 for comparison (its column is left out when it does not install), and a
# throwaway SoftHSM token. Fewer rounds or some operations only:
#   make bench BENCH_ROUNDS=3 BENCH_ARGS="--ops sha256_64,random_32"
BENCH_NATIVE_BUILD := build/bench-native
BENCH_FAKE_BUILD := build/bench-fake
BENCH_DIR := $(ROOT)/build/bench-tokens
BENCH_LABEL := keyward-bench
BENCH_PIN := 1234
BENCH_SO_PIN := 12345678
BENCH_ROUNDS ?= 5
BENCH_ARGS ?=

.PHONY: bench bench-native bench-fake bench-profile

bench-native: deps
	@cmake -S bench/native -B $(BENCH_NATIVE_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BENCH_NATIVE_BUILD) -j $(JOBS)

bench-fake: deps
	@cmake -S $(FAKE_SRC) -B $(BENCH_FAKE_BUILD) -DCMAKE_BUILD_TYPE=Release -DFAKE_SANITIZE=OFF \
		>/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BENCH_FAKE_BUILD) -j $(JOBS)

bench: install bench-native bench-fake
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
# leak loop and the fault matrix on the fake provider; prints a table and writes bench/SOAK.md.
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
