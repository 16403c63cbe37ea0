# make build: install dependencies (scripts/bootstrap) and build build/bin/tovra
# make test:  build, then run every test through ctest
# make bench: build, then run the benchmarks under bench/
# make sanitize: the same tests in build-sanitize/ under ASan and UBSan (scripts/sanitize)
BUILD ?= build
JOBS ?= $(shell nproc)
DEPS_DIR ?= $(or $(TOVRA_DEPS_DIR),$(HOME)/.cache/tovra-deps)

.PHONY: build test bench sanitize deps clean

build: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_DEPS_PATHS=$(DEPS_DIR)/paths.cmake; \
	fi
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@TOVRA_DEPS_DIR=$(DEPS_DIR) bash scripts/bootstrap >/dev/null

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	bash bench/run

sanitize: deps
	JOBS=$(JOBS) TOVRA_DEPS_DIR=$(DEPS_DIR) SANITIZE_BUILD=$(abspath $(BUILD))-sanitize bash scripts/sanitize

clean:
	rm -rf $(BUILD)
