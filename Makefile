# Front door of the build: CMake + Ninja underneath.
#   make test     install what is missing, build everything, run every test
#   make test-tsan  the tests that start threads, under ThreadSanitizer
#   make demo     the whole agent against a local registration server; installs
#                 and builds only the three programs it runs, not the tests
#   make docs     the command reference (Markdown and HTML) in build/docs/
#   make bench    benchmarks (docs/benchmarks.md)
#   make bench-fleet  1,000 daemons against one local server, 2 x 10 minutes
#                 (FLEET_HOSTS, FLEET_MINUTES, ... : see bench/fleet/run)
#   make fuzz     libFuzzer targets, FUZZ_SECONDS each
#   make format-check  every C++ file laid out as .clang-format says
#   make layering-check  no library folder of src/, nor top-level folder taken whole,
#                        imports one that imports it back
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

# The programs scripts/demo runs.
DEMO_TARGETS = trel-ssh-ctl trel-ssh-metadata trel-regserver nss_trel

.PHONY: all deps configure build test test-sanitize test-tsan demo docs bench bench-fleet fuzz format-check layering-check install package clean

all: build

# DEPS names the package set of scripts/install-deps (empty: all of them).
DEPS ?=
deps:
	@scripts/install-deps $(DEPS)

# TREL_BUILD_TESTS is given every time: make demo turns the tests off in the
# same build directory, and the next make test turns them on again (the
# programs' objects stay as they are, only the tests are added).
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTREL_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test:
	@$(MAKE) --no-print-directory build DEPS=--test
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
test-sanitize:
	@$(MAKE) test BUILD_DIR=build-sanitize BUILD_TYPE=Debug CMAKE_FLAGS="-DTREL_SANITIZE=ON"

# The tests that start threads (ctest label "threads") under ThreadSanitizer;
# tests/tsan.supp names the reports of libraries we leave alone, with why.
# Left out: the kill tests, which stop a daemon dozens of times on 20,000
# users: minutes each under ThreadSanitizer, no thread of ours to watch that
# other daemon tests do not already run. The plain and AddressSanitizer runs
# keep them.
test-tsan:
	@$(MAKE) configure BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_FLAGS="-DTREL_TSAN=ON"
	@cmake --build build-tsan -j $(JOBS) --target thread_tests
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L threads \
	    -E "^MetadataDaemonKill\\."

# Only what the demo runs: its packages, its three programs (no tests, no
# fuzz replays, no manual pages).
demo:
	@$(MAKE) --no-print-directory configure DEPS=--demo CMAKE_FLAGS="-DTREL_BUILD_TESTS=OFF $(CMAKE_FLAGS)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo $(BUILD_DIR)

docs: build
	@cmake --build $(BUILD_DIR) --target docs

bench: deps
	@$(MAKE) build BUILD_DIR=build-bench BUILD_TYPE=Release CMAKE_FLAGS="-DTREL_BUILD_BENCH=ON -DTREL_BUILD_TESTS=OFF"
	@bench/run build-bench

# Only the programs the fleet runs, in BUILD_DIR; the runs themselves at
# nice 10, as they take the machine for about half an hour.
bench-fleet:
	@$(MAKE) --no-print-directory configure DEPS=--demo
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	@nice -n 10 bench/fleet/run $(BUILD_DIR)

fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

format-check: deps
	@scripts/format-check

layering-check:
	@scripts/check-layering

install: build
	@cmake --install $(BUILD_DIR)

# RelWithDebInfo: the package ships stripped binaries and their debug
# information goes to the -dbgsym .ddeb next to it.
package: deps
	@$(MAKE) build BUILD_DIR=build-package BUILD_TYPE=RelWithDebInfo PREFIX=/usr CMAKE_FLAGS="-DTREL_BUILD_TESTS=OFF"
	@cd build-package && cpack -G DEB

clean:
	rm -rf build build-sanitize build-tsan build-bench build-package build-fuzz
