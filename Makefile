# make build: install dependencies (scripts/bootstrap) and build build/bin/tovra
# make test:  build, then run every test through ctest
# make bench: build, then run the benchmarks under bench/
BUILD ?= build
JOBS ?= $(shell nproc)
DEPS_DIR ?= $(or $(TOVRA_DEPS_DIR),$(HOME)/.cache/tovra-deps)

.PHONY: build test bench deps clean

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

clean:
	rm -rf $(BUILD)
