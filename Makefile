# Every target creates or refreshes .venv and installs what it needs.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.stamp

.PHONY: install demo test bench dev asan asan-build fuzz fuzz-args clean

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

$(STAMP): $(VPY) pyproject.toml
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" "cmake>=3.26" ninja
	touch $(STAMP)

# Build and install the package (with its compiled modules) into .venv, incrementally: no build
# isolation, so the build tools installed above are used and the CMake build folder $(PKG_BUILD)
# keeps its object files from one build to the next (Ninja recompiles only what changed), and
# nothing at all runs while the installed package is newer than every source. The list of
# source files is kept too, so that adding or removing a file also counts as a change.
PKG_BUILD := build/venv
INSTALLED := $(VENV)/.installed
SOURCES := $(shell find src python CMakeLists.txt pyproject.toml -type f \
             ! -name '*.so' ! -name '*.so.*' ! -name '*.pyd' ! -name '*.pyc' 2>/dev/null | LC_ALL=C sort)
SOURCE_LIST := $(PKG_BUILD)/sources.txt
$(shell mkdir -p $(PKG_BUILD) && (echo '$(SOURCES)' | cmp -s - $(SOURCE_LIST) || echo '$(SOURCES)' > $(SOURCE_LIST)))

$(INSTALLED): $(STAMP) $(SOURCES) $(SOURCE_LIST)
	$(VPY) -m pip install -q --no-build-isolation -Cbuild-dir=$(PKG_BUILD) ".[test,local]"
	touch $@

install: $(INSTALLED)

demo: install
	$(VPY) -m plinth.local demo

# PLINTH_PACKAGE_BUILD lets the suite check that building again would be a no-op.
test: install
	PLINTH_PACKAGE_BUILD=$(PKG_BUILD) $(VPY) -m pytest -q

bench: install
	$(VPY) -m pip install -q requests munch
	for b in bench/bench_*.py; do echo "== $$b"; $(VPY) $$b || exit 1; done

# Development build: modules are written next to the sources, run with PYTHONPATH=python.
BUILD ?= build-dev
dev: $(STAMP)
	$(VPY) -m pip install -q requests requests-toolbelt munch zlib-ng pytest mypy hypothesis "cheroot>=10.0" "multipart>=1.2"
	cmake -S . -B $(BUILD) -G Ninja -DPLINTH_INPLACE=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY))
	cmake --build $(BUILD) $(if $(TARGET),--target $(TARGET),)

# The test suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD := build-asan
ASAN_RUN := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PLINTH_SANITIZED=1 PYTHONPATH=$(ASAN_BUILD)/pkg
asan-build: $(STAMP)
	$(VPY) -m pip install -q requests requests-toolbelt munch zlib-ng pytest mypy hypothesis "cheroot>=10.0" "multipart>=1.2"
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPLINTH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY))
	cmake --build $(ASAN_BUILD)
	rm -rf $(ASAN_BUILD)/pkg && mkdir -p $(ASAN_BUILD)/pkg && cp -r python/plinth $(ASAN_BUILD)/pkg/
	find $(ASAN_BUILD)/pkg -name '*.so' -delete
	cp $(ASAN_BUILD)/portal_api*.so $(ASAN_BUILD)/_pyclass_probe*.so $(ASAN_BUILD)/pkg/plinth/
	cp $(ASAN_BUILD)/objects*.so $(ASAN_BUILD)/pkg/plinth/external/idea_rcs/
	cp $(ASAN_BUILD)/offload*.so $(ASAN_BUILD)/pkg/plinth/external/

asan: asan-build
	$(ASAN_RUN) $(VPY) -m pytest -q -p no:cacheprovider tests

# Differential fuzzing of the argument parser and function type under the sanitizers.
CALLS ?= 1000000
fuzz-args: asan-build
	$(ASAN_RUN) $(VPY) fuzz/fuzz_args.py --calls $(CALLS)

# Fuzz the plain C++ byte units of the offload module with libFuzzer (needs clang;
# not part of the build or of CI).  FUZZ_RUNS executions per target.
FUZZ_BUILD := build-fuzz
FUZZ_RUNS ?= 2500000
FUZZ_TARGETS := marker_scan base64 utf8 json_keys
FUZZ_UNITS := src/offload/marker_scan.cpp src/offload/base64_block.cpp src/offload/utf8_tail.cpp src/offload/json_keys.cpp
fuzz:
	mkdir -p $(FUZZ_BUILD)
	for t in $(FUZZ_TARGETS); do \
	  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	    -Isrc fuzz/fuzz_$$t.cpp $(FUZZ_UNITS) -o $(FUZZ_BUILD)/fuzz_$$t || exit 1; \
	done
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus_$$t; \
	  $(FUZZ_BUILD)/fuzz_$$t -runs=$(FUZZ_RUNS) -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus_$$t fuzz/seeds/$$t > $(FUZZ_BUILD)/$$t.log 2>&1; \
	  rc=$$?; echo "fuzz_$$t: $$(grep -E '^Done|ERROR|SUMMARY' $(FUZZ_BUILD)/$$t.log)"; \
	  test $$rc -eq 0 || exit 1; \
	done

clean:
	rm -rf build build-* $(VENV)
