# Every target creates or refreshes .venv and installs what it needs.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.stamp

.PHONY: install demo test bench dev clean

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

$(STAMP): $(VPY) pyproject.toml
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" "cmake>=3.26" ninja
	touch $(STAMP)

# Build and install the package (with its compiled modules) into .venv.
install: $(STAMP)
	$(VPY) -m pip install -q ".[test,local]"

demo: install
	$(VPY) -m plinth.local demo

test: install
	$(VPY) -m pytest -q

bench: install
	$(VPY) -m pip install -q requests munch
	for b in bench/bench_*.py; do echo "== $$b"; $(VPY) $$b || exit 1; done

# Development build: modules are written next to the sources, run with PYTHONPATH=python.
BUILD ?= build-dev
dev: $(STAMP)
	$(VPY) -m pip install -q requests requests-toolbelt munch pytest mypy hypothesis
	cmake -S . -B $(BUILD) -G Ninja -DPLINTH_INPLACE=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY))
	cmake --build $(BUILD) $(if $(TARGET),--target $(TARGET),)

clean:
	rm -rf build build-* $(VENV)
