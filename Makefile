# Thin wrapper over CMake. Build output goes to standard error so that
# `make demo` prints nothing on standard output but the annotated table.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=

RELEASE := $(BUILD)/release
SANITIZE := $(BUILD)/sanitize

.PHONY: all release demo test test-release test-sanitize bench clean

all: release

release:
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >&2
	@cmake --build $(RELEASE) -j $(JOBS) >&2

demo: release
	@$(RELEASE)/trajectory_pvalue < examples/trajectories.tsv

test: test-release test-sanitize

test-release: release
	@cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTP_SANITIZE=ON $(CMAKE_FLAGS) >&2
	@cmake --build $(SANITIZE) -j $(JOBS) >&2
	@cd $(SANITIZE) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Whole-run figures; pass options through, e.g. make bench BENCH_ARGS=--quick
bench:
	@bash bench/run $(BENCH_ARGS)
