# Thin wrapper over CMake. Build output goes to standard error so that
# `make demo` prints nothing on standard output but the annotated table.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=

RELEASE := $(BUILD)/release
SANITIZE := $(BUILD)/sanitize

.PHONY: all release demo test test-release test-sanitize test-tsan bench clean \
        deps deps-test format format-check lint

all: release

# A fresh machine lacks some Debian packages: installed here when run as
# root, otherwise the exact apt-get line is printed and the build stops.
deps:
	@bash tools/install_deps.sh build

deps-test:
	@bash tools/install_deps.sh test

# The programs only: the test suite, and what it needs (GoogleTest, pytest),
# come with make test.
release: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_TESTS=OFF $(CMAKE_FLAGS) >&2
	@cmake --build $(RELEASE) -j $(JOBS) >&2

demo: release
	@$(RELEASE)/trajectory_pvalue < examples/trajectories.tsv

# In the test builds every warning is an error. The fuzz step is below.
test: deps-test format-check lint test-release test-sanitize test-tsan test-fuzz

test-release: deps-test
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_TESTS=ON -DTP_WERROR=ON $(CMAKE_FLAGS) >&2
	@cmake --build $(RELEASE) -j $(JOBS) >&2
	@cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps-test
	@cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTP_BUILD_TESTS=ON -DTP_SANITIZE=ON -DTP_WERROR=ON $(CMAKE_FLAGS) >&2
	@cmake --build $(SANITIZE) -j $(JOBS) >&2
	@cd $(SANITIZE) && ctest --output-on-failure -j $(JOBS)

# The threaded code under ThreadSanitizer: the tests labelled threads (the
# parallel run's parts, engine snapshots and jumps, whole runs at several
# thread counts).
TSAN := $(BUILD)/tsan
TSAN_LABELS ?= threads

test-tsan: deps-test
	@cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTP_BUILD_TESTS=ON -DTP_TSAN=ON -DTP_WERROR=ON $(CMAKE_FLAGS) >&2
	@cmake --build $(TSAN) -j $(JOBS) >&2
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

# Our C++ sources, as .clang-format lays them out.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)

format:
	@clang-format -i $(FORMAT_FILES)

format-check: deps-test
	@if clang-format --dry-run --Werror $(FORMAT_FILES) 2> $(BUILD)-format.log; then \
	  echo "format-check: $(words $(FORMAT_FILES)) files match .clang-format"; \
	else \
	  cat $(BUILD)-format.log | head -40; \
	  echo "format-check: FAILED; run make format"; rm -f $(BUILD)-format.log; exit 1; \
	fi; rm -f $(BUILD)-format.log

# pyflakes over all the Python in the tree, that in shell scripts included.
# Debian's interpreter, which has Debian's pyflakes, whatever python3 comes
# first on PATH.
LINT_PYTHON ?= /usr/bin/python3

lint: deps-test
	@$(LINT_PYTHON) tools/lint_python.py

clean:
	rm -rf $(BUILD)

# Whole-run figures; pass options through, e.g. make bench BENCH_ARGS=--quick
bench:
	@bash bench/run $(BENCH_ARGS)

# Fuzzing with libFuzzer, which needs clang: the project's libraries are
# built again under fuzz/ with clang and the sanitizers. Each target runs
# for its share of the time: fuzz_table (reading, parsing, formatting;
# thousands of inputs a second), fuzz_pvalue (the calculations; tens a
# second), fuzz_import (trajectory_import's options and sync reader) and
# fuzz_vcf (its VCF reader, VCF text through htslib; thousands a second).
# Inputs found go to $(FUZZ)/corpus-TARGET, which later runs start from;
# fuzz/corpus, fuzz/import_corpus and fuzz/vcf_corpus hold the seeds.
FUZZ := $(BUILD)/fuzz
FUZZ_CXX ?= clang++
FUZZ_SECONDS_TABLE ?= 20
FUZZ_SECONDS_PVALUE ?= 40
FUZZ_SECONDS_IMPORT ?= 20
FUZZ_SECONDS_VCF ?= 20
# A fixed seed makes the run in `make test` repeatable; pass FUZZ_SEED=0
# for a fresh one.
FUZZ_SEED ?= 1
# target:seconds:seed corpus:dictionary
FUZZ_TARGETS = fuzz_table:$(FUZZ_SECONDS_TABLE):fuzz/corpus:fuzz/table.dict \
               fuzz_pvalue:$(FUZZ_SECONDS_PVALUE):fuzz/corpus:fuzz/table.dict \
               fuzz_import:$(FUZZ_SECONDS_IMPORT):fuzz/import_corpus:fuzz/import.dict \
               fuzz_vcf:$(FUZZ_SECONDS_VCF):fuzz/vcf_corpus:fuzz/vcf.dict

.PHONY: test-fuzz

test-fuzz: deps-test
	@mkdir -p $(FUZZ)
	@printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > $(FUZZ)/probe.cpp
	@if ! $(FUZZ_CXX) -fsanitize=fuzzer,address,undefined $(FUZZ)/probe.cpp -o $(FUZZ)/probe >/dev/null 2>&1; then \
	  echo "test-fuzz: FAILED: $(FUZZ_CXX) with the libFuzzer runtime was not found"; exit 1; \
	fi
	@cmake -S fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) $(CMAKE_FLAGS) >&2
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_table fuzz_pvalue fuzz_import fuzz_vcf >&2
	@for spec in $(FUZZ_TARGETS); do \
	  set -- $$(echo "$$spec" | tr : ' '); target=$$1 seconds=$$2 seeds=$$3 dict=$$4; \
	  mkdir -p $(FUZZ)/corpus-$$target; \
	  echo "test-fuzz: $$target for $$seconds s, log in $(FUZZ)/$$target.log"; \
	  if $(FUZZ)/$$target -max_total_time=$$seconds -timeout=10 -seed=$(FUZZ_SEED) \
	       -max_len=4096 -dict=$$dict -print_final_stats=1 \
	       -artifact_prefix=$(FUZZ)/$$target- $(FUZZ)/corpus-$$target $$seeds \
	       > $(FUZZ)/$$target.log 2>&1; then \
	    grep -E '^(Done|stat::number_of_executed_units)' $(FUZZ)/$$target.log; \
	  else \
	    tail -n 40 $(FUZZ)/$$target.log; \
	    echo "test-fuzz: FAILED; the input is in $(FUZZ)/, replay with $(FUZZ)/$$target FILE"; \
	    exit 1; \
	  fi; \
	done
