# Halyard: the two commands for a fresh machine are `make demo` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
FUZZ_SECONDS ?= 60
SOAK_MINUTES ?= 30

.PHONY: all setup build test soak bench bench-e2e fuzz demo clean

all: build

setup:
	@scripts/setup

build: setup
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYARD_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

test: setup
	cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DHALYARD_SANITIZE=ON -DHALYARD_WERROR=ON
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# The randomized fault test of `make test` (tests/model) for SOAK_MINUTES instead of a minute.
soak: setup
	cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DHALYARD_SANITIZE=ON -DHALYARD_WERROR=ON
	cmake --build $(BUILD)/test -j $(JOBS) --target test_model
	cd $(BUILD)/test && HALYARD_BUILD_DIR=$$PWD HALYARD_MODEL_SECONDS=$$(( $(SOAK_MINUTES) * 60 )) \
		ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./tests/test_model

bench: setup
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DHALYARD_TESTS=OFF -DHALYARD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/bench_*; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || exit 1; done

# The end-to-end runs through the service against the simulators and, when installed, the peers
# (BENCH_E2E_ARGS, for example --ns 1000 --types contacts).
bench-e2e: build
	scripts/bench-e2e --build $(BUILD)/release $(BENCH_E2E_ARGS)

fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYARD_TESTS=OFF -DHALYARD_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	@set -e; for f in $(BUILD)/fuzz/fuzz/fuzz_*; do \
		name=$$(basename $$f); work=$(BUILD)/fuzz/corpus/$$name; mkdir -p $$work; \
		seeds=; if [ -d fuzz/corpus/$$name ]; then seeds=fuzz/corpus/$$name; fi; \
		echo "== $$name"; \
		$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$work $$seeds > $$work.log 2>&1 \
			|| { tail -n 40 $$work.log; echo "fuzz: $$name found a fault (log: $$work.log)"; exit 1; }; \
		grep -E 'stat::(number_of_executed_units|average_exec_per_sec)|^Done' $$work.log; \
	done

# The demo builds quietly: the build's own output goes to build.log in the release tree and is
# shown only when the build fails.
demo: setup
	@mkdir -p $(BUILD)/release; log=$(BUILD)/release/build.log; \
	echo "building the release tree (log: $$log)..."; \
	{ cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYARD_TESTS=OFF && \
	  cmake --build $(BUILD)/release -j $(JOBS); } > $$log 2>&1 || \
	{ tail -n 60 $$log; echo "make demo: the build failed (full log: $$log)"; exit 1; }
	@scripts/demo $(BUILD)/release

clean:
	rm -rf $(BUILD)
