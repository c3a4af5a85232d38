# Entry points: `make check` (build and test), `make demo` (build and run the daemon),
# `make bench` (benchmarks). Each installs the Debian packages it needs first.
JOBS ?= $(shell nproc)
# Tests run at once in the sanitizer passes (one test program per core unless set).
CTEST_JOBS ?= $(JOBS)
CTEST_ARGS ?=
# KZ_WERROR=ON makes every compiler warning an error (CI sets it; a local build keeps going).
KZ_WERROR ?=
CMAKE_WERROR = $(if $(KZ_WERROR),-DKZ_WERROR=$(KZ_WERROR))

.PHONY: all deps build check check-asan check-tsan check-sanitize check-fuzz bench demo clean format check-format check-tidy \
  build-asan build-tsan build-fuzz

all: build

deps:
	@scripts/install-deps

build/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_WERROR)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

check: build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The sanitizer builds use clang: it compiles them in about three quarters of gcc's time,
# and its warnings are a second opinion on the code the plain gcc build checks.
SANITIZE_CMAKE = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKZ_BENCH=OFF -DKZ_TEST_PROGRAMS=ON $(CMAKE_WERROR)

# The same suite once more with AddressSanitizer and UndefinedBehaviorSanitizer, each test
# program one process (KZ_TEST_PROGRAMS in cmake/Kz.cmake).
build-asan: deps
	cmake -S . -B build-asan -G Ninja -DKZ_SANITIZE=address,undefined $(SANITIZE_CMAKE)
	cmake --build build-asan -j $(JOBS)

check-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS) -LE no-sanitize $(CTEST_ARGS)

# The concurrency tests (label "tsan") under ThreadSanitizer. Only their test programs are
# built, with the agent directory and the test tools they may start (target tsan-tests).
build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKZ_SANITIZE=thread $(SANITIZE_CMAKE)
	cmake --build build-tsan -j $(JOBS) --target tsan-tests

check-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(CTEST_JOBS) -L tsan $(CTEST_ARGS)

check-sanitize: check-asan check-tsan

# Bounded libFuzzer runs over every fuzz target (scripts/fuzz: one clang build, the targets
# side by side). FUZZ_SECONDS=n runs each n seconds instead of its own time; FUZZ_ARGS
# passes options to scripts/fuzz (e.g. -p 50 for half the time).
FUZZ_SECONDS ?=
FUZZ_ARGS ?=
build-fuzz: deps
	JOBS=$(JOBS) KZ_WERROR=$(KZ_WERROR) scripts/fuzz -b

check-fuzz: deps
	JOBS=$(JOBS) KZ_WERROR=$(KZ_WERROR) scripts/fuzz $(if $(FUZZ_SECONDS),-t $(FUZZ_SECONDS)) $(FUZZ_ARGS)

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
	rm -rf build build-asan build-tsan build-fuzz
