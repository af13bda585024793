# Thin wrapper over CMake. Everything is built out of tree: build/ for the
# normal build (Release with debug info), build-asan/ for the sanitizer run.

JOBS      ?= $(shell nproc 2>/dev/null || echo 4)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
EXAMPLE   ?= examples/hello.velm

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

# Until the window manager lands, programs run headless: the same compiler
# and VM as the interpreter, with a host that needs no window.
run: deps build
	./$(BUILD)/velmoran_headless $(EXAMPLE)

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
