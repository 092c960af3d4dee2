# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test bench asan tsan fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/order-notifier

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
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench build-asan build-tsan
