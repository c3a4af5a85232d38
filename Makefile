# Entry points: `make check` (build and test), `make demo` (build and run the daemon),
# `make bench` (benchmarks). Each installs the Debian packages it needs first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build check check-asan check-tsan check-sanitize check-fuzz bench demo clean format check-format check-tidy

all: build

deps:
	@scripts/install-deps

build/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

check: build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The same suite once more with AddressSanitizer and UndefinedBehaviorSanitizer.
check-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=address,undefined -DKZ_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-sanitize $(CTEST_ARGS)

# The concurrency tests (label "tsan") under ThreadSanitizer.
check-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=thread -DKZ_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L tsan $(CTEST_ARGS)

check-sanitize: check-asan check-tsan

# Bounded libFuzzer runs over the active-content scanner, the scan-engine stand-in, the
# command server, the configuration store and the filter compiler (clang).
FUZZ_SECONDS ?= 60
FUZZ_KZAM_SECONDS ?= 30
FUZZ_PAKSO_SECONDS ?= 30
FUZZ_KZACORE_SECONDS ?= 30
FUZZ_KZXPAT_SECONDS ?= 30
check-fuzz: deps
	scripts/fuzz-sapscan $(FUZZ_SECONDS)
	scripts/fuzz-novk $(FUZZ_SECONDS)
	scripts/fuzz-kzam $(FUZZ_KZAM_SECONDS)
	scripts/fuzz-pakso $(FUZZ_PAKSO_SECONDS)
	scripts/fuzz-kzacore $(FUZZ_KZACORE_SECONDS)
	scripts/fuzz-kzc $(FUZZ_SECONDS)
	scripts/fuzz-kzxpat $(FUZZ_KZXPAT_SECONDS)

bench: build
	@for b in build/bench/*; do [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b" --benchmark_counters_tabular=true || exit 1; done

demo: build
	scripts/demo

# The house style (.clang-format) over every C and C++ file git tracks.
format: deps
	scripts/format

check-format: deps
	scripts/format --check

# clang-tidy (.clang-tidy) over the product and platform sources of the build's compile
# database, in parallel, every finding an error.
check-tidy: build
	scripts/tidy build

clean:
	rm -rf build build-asan build-tsan build-fuzz build-fuzz-novk build-fuzz-pakso build-fuzz-kzacore build-fuzz-kzxpat
