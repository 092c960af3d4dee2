# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench clean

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

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench
