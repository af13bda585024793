# Thin wrapper over CMake. Everything is built out of tree: build/ for the
# normal build (Release with debug info), build-asan/ for the sanitizer run,
# build-fuzz/ for the libFuzzer build (clang).

JOBS      ?= $(shell nproc 2>/dev/null || echo 4)
BUILD     ?= build
ASAN      ?= build-asan
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
EXAMPLE   ?= examples/bounce.velm
FUZZ      ?= build-fuzz
FUZZ_TIME ?= 60
FUZZERS   := compile code container png gif jpeg wave aiff tar profile printf
HAVE_CLANG := $(shell command -v clang++ >/dev/null 2>&1 && echo yes)

.PHONY: all build deps run test test-release test-asan test-fuzz fuzz fuzz-build bench clean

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

$(FUZZ)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVELMORAN_FUZZ=ON

fuzz-build: deps $(FUZZ)/CMakeCache.txt
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_harnesses

# Runs every fuzzer for FUZZ_TIME seconds (make fuzz FUZZ_TIME=240), from the
# committed seeds in tests/fuzz/corpus; new inputs go to $(FUZZ)/corpus/NAME,
# crashes and leaks to $(FUZZ)/findings/. A finding stops the run; add the
# input to tests/fuzz/corpus/NAME with the fix, and `make test` replays it.
fuzz: fuzz-build
	@set -e; mkdir -p $(FUZZ)/findings; for h in $(FUZZERS); do \
	    mkdir -p $(FUZZ)/corpus/$$h; echo "== fuzz_$$h for $(FUZZ_TIME) s"; \
	    (cd $(FUZZ)/findings && ../fuzz/fuzz_$$h -max_total_time=$(FUZZ_TIME) \
	        -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
	        ../corpus/$$h $(CURDIR)/tests/fuzz/corpus/$$h); \
	done

# The fuzzers as clang builds them, each over its committed corpus once.
test-fuzz: fuzz-build
	@set -e; for h in $(FUZZERS); do echo "== fuzz_$$h over its corpus"; \
	    $(FUZZ)/fuzz/fuzz_$$h -runs=0 $(CURDIR)/tests/fuzz/corpus/$$h; done

# With clang installed the fuzzers' own build replays the corpora too.
test: test-release test-asan $(if $(HAVE_CLANG),test-fuzz)

bench: deps build
	@set -e; for b in $(BUILD)/bench/bench_*; do \
	    [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
