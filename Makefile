# Set-up, build, run and test on Debian 12. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean bench-transport bench-web bench-worker

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program must run in its own directory: the status page shows the
# thumbnail only when the working directory is the executable's.
run: build
	cd $(BUILD_DIR) && ./brenvik-renderfarm

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# A server and three workers on this machine (root: network namespaces).
.PHONY: demo bench-farm
demo: build
	@scripts/demo.sh $(BUILD_DIR)

bench-farm: build
	@bench/farm/bench-farm.sh $(BUILD_DIR)

bench-transport: build
	@tests/netns-run.sh --pid /tmp/renderfarm-bench-transport $(CURDIR)/$(BUILD_DIR)/bench/transport/bench_task_transfer

bench-worker: build
	@tests/netns-run.sh --pid /tmp/renderfarm-bench-worker $(CURDIR)/$(BUILD_DIR)/bench/transport/bench_worker

bench-web: build
	@tests/netns-run.sh /tmp/renderfarm-bench-web $(CURDIR)/$(BUILD_DIR)/bench/web/bench_web

clean:
	rm -rf $(BUILD_DIR)
