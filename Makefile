# Set-up, build, run and test on Debian 12. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SOAK_MINUTES ?= 20

.PHONY: run test build deps test-deps bench-deps fuzz-deps clean package install fuzz \
	bench-transport bench-result-decode bench-web bench-worker bench-server-memory

# What building and running need; the tests, benchmarks and fuzz targets add
# their own (scripts/install-deps.sh names each set).
deps:
	@scripts/install-deps.sh run

test-deps: deps
	@scripts/install-deps.sh test

bench-deps: test-deps
	@scripts/install-deps.sh bench

fuzz-deps: test-deps
	@scripts/install-deps.sh fuzz

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The status page reads its template from the working directory.
run: build
	cd $(BUILD_DIR) && ./brenvik-renderfarm

# The package takes seconds to make, so the suite always tests a fresh one.
test: test-deps package
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The Debian package: $(BUILD_DIR)/brenvik-renderfarm_<version>_<arch>.deb
package: build
	cmake --build $(BUILD_DIR) --target package

# The package's tree, laid under PREFIX (/ by default: the machine itself,
# without the package's user for the worker service).
PREFIX ?= /
install: build
	DESTDIR=$(PREFIX) cmake --install $(BUILD_DIR) --prefix / --strip

# A server and three workers on this machine (root: network namespaces).
.PHONY: demo bench-farm bench-warm bench-scale soak soak-deps
demo: build test-deps
	@scripts/demo.sh $(BUILD_DIR)

# BEFORE_BUILD=DIR: also the build in DIR (an older version) on the same
# scene and hosts, side by side.
bench-farm: build bench-deps
	@bench/farm/bench-farm.sh $(BUILD_DIR)

# One worker host: the frame cycle cold and warm, and the memory of 200 warm frames (root).
bench-warm: build bench-deps
	@bench/farm/bench-farm.sh $(BUILD_DIR) --warm

# One server host and 8 to 64 worker hosts with a Blender stand-in (root).
bench-scale: build bench-deps
	@bench/scale/bench-scale.sh $(BUILD_DIR)

# The chaos soak (root): the farm under link and host faults beside a clean
# baseline; SOAK_MINUTES (default 20) bounds it, SOAK_ARGS adds soak.py options.
soak-deps: test-deps
	@scripts/install-deps.sh soak

soak: build soak-deps
	@SOAK_MINUTES=$(SOAK_MINUTES) soak/soak.sh $(BUILD_DIR) $(SOAK_ARGS)

bench-transport: build bench-deps
	@tests/netns-run.sh --pid /tmp/renderfarm-bench-transport $(CURDIR)/$(BUILD_DIR)/bench/transport/bench_task_transfer

bench-result-decode: build bench-deps
	@tests/netns-run.sh /tmp/renderfarm-bench-result-decode $(CURDIR)/$(BUILD_DIR)/bench/transport/bench_result_decode

bench-worker: build bench-deps
	@tests/netns-run.sh --pid /tmp/renderfarm-bench-worker $(CURDIR)/$(BUILD_DIR)/bench/transport/bench_worker

bench-server-memory: build bench-deps
	@tests/netns-run.sh /tmp/renderfarm-bench-server-memory $(CURDIR)/$(BUILD_DIR)/bench/server/bench_server_memory

# The status server against Debian's nginx serving the same files.
bench-web: build bench-deps
	@tests/netns-run.sh /tmp/renderfarm-bench-web $(CURDIR)/$(BUILD_DIR)/bench/web/bench_web

# The fuzz targets (clang, libFuzzer, ASan and UBSan) in a build folder of
# their own, each run FUZZ_SECONDS in a network namespace (root). Fails when
# one found a crash, a leak or a hang: see $(FUZZ_BUILD_DIR)/fuzz/artifacts.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFARM_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@fuzz/run-fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR)
