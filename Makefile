# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
# The package and the release check build in a Release folder of their own, so that they
# never disturb $(BUILD_DIR).
RELEASE_DIR ?= $(BUILD_DIR)-release

# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test bench demo package release-check asan tsan fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

# Builds the service binary only (the tests are built by `make test`), then runs it in
# this folder and prints the console's address once it listens.
run: configure
	@cmake --build $(BUILD_DIR) -t order-notifier
	@scripts/run-service $(BUILD_DIR)

test:
	@scripts/install-deps --test
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)
	@scripts/run-tests $(BUILD_DIR)

bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DON_BUILD_BENCH=ON -DON_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench
	@scripts/run-bench $(BUILD_DIR)-bench

# The one-minute tour: a sample shop, a mail catcher and the service (scripts/demo/run).
demo: configure
	@scripts/install-deps --demo
	@cmake --build $(BUILD_DIR) -t order-notifier
	@scripts/demo/run $(BUILD_DIR)

# The Debian package, from a Release build: $(RELEASE_DIR)/order-notifier_*.deb.
package:
	@scripts/install-deps --package
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DON_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -t order-notifier
	@cd $(RELEASE_DIR) && cpack -G DEB
	@ls -1 $(RELEASE_DIR)/order-notifier_*.deb

# What CI runs so that the Release configuration and the benchmarks keep compiling
# (-Werror included): compile only, nothing is run.
release-check:
	@scripts/check-release $(RELEASE_DIR)-check


# The suite under ASan+UBSan and under TSan (clang, build-asan and build-tsan), and the
# libFuzzer targets for FUZZ_SECONDS each: the CI runs them after `make test`.
asan:
	@scripts/install-deps --sanitize
	@scripts/run-sanitizers asan

tsan:
	@scripts/install-deps --sanitize
	@scripts/run-sanitizers tsan

fuzz:
	@scripts/install-deps --sanitize
	@scripts/run-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(RELEASE_DIR) $(RELEASE_DIR)-check build-asan build-tsan build-fuzz
