# Thin wrapper over CMake. Everything is built out of tree: build/ for the
# normal build (Release with debug info), build-asan/ for the sanitizer run.

JOBS      ?= $(shell nproc 2>/dev/null || echo 4)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
EXAMPLE   ?= examples/bounce.velm

.PHONY: all build deps run test test-release test-asan bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_SANITIZE=ON

# The interpreter in its window on the bundled example; without a display
# it says how to run it under a virtual X server instead.
run: deps build
	@if [ -z "$$DISPLAY" ]; then \
	    echo "No display (DISPLAY is not set): run it under Xvfb with: xvfb-run -s '-screen 0 640x480x24' ./$(BUILD)/velmoran $(EXAMPLE)"; \
	else ./$(BUILD)/velmoran $(EXAMPLE); fi

test-release: deps build
	cd $(BUILD) && ctest $(CTEST_ARGS)

test-asan: deps $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest $(CTEST_ARGS)

test: test-release test-asan

bench: deps build
	@set -e; for b in $(BUILD)/bench/bench_*; do \
	    [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN)
