# Set-up and everyday commands. Every target but clean installs what it needs first.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
FUZZ_DIR  ?= build-fuzz
CLANG_DIR ?= build-clang
FUZZ_SECONDS ?= 60
JOBS      ?= $(shell nproc)
# WERROR=ON makes every warning an error (the CI builds do so).
WERROR    ?= OFF
CONFIGURE  = -DCORVANE_WERROR=$(WERROR)

.PHONY: deps configure build test demo formats asan-build asan fuzz-build fuzz clang tidy bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE)

# Every target: the program, both libraries, tests, benchmarks, tools.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Only what the demo runs: the program (with the default settings file the
# build writes beside it) and both libraries.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target CorvaneInversion
	./scripts/demo $(BUILD_DIR)

# Rewrites docs/formats.md, the reference of the file formats, from the
# records' field tables and docs/formats.md.in (a test fails while it differs).
formats: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target formats_doc

asan-build: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF $(CONFIGURE)
	cmake --build $(ASAN_DIR) -j $(JOBS)

asan: asan-build
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# libFuzzer harnesses (clang, ASan and UBSan), each run for FUZZ_SECONDS on a
# copy of its seed corpus; fails on any finding.
fuzz-build:
	./scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON -DCORVANE_BENCH=OFF $(CONFIGURE)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	./scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# Every target (engine, both libraries, tests, benchmarks) built with clang.
clang:
	./scripts/install-deps clang
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE)
	cmake --build $(CLANG_DIR) -j $(JOBS)

# clang-tidy (checks in .clang-tidy) over every source of our own, with the
# compile commands of the clang build folder; fails on any finding.
tidy:
	./scripts/install-deps tools
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE)
	./scripts/tidy $(CLANG_DIR) $(JOBS)

# The engine's benchmarks, then Murvik's and Pellmor's.
bench: build
	$(BUILD_DIR)/bin/corvane_bench
	$(BUILD_DIR)/bin/murvik_bench
	$(BUILD_DIR)/bin/pellmor_bench

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(CLANG_DIR)
