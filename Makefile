# VexoRonchi top-level commands. `make test` and `make demo` work on a fresh machine.
#   make test                 install dependencies, build (Release), run every test
#   make test SANITIZE=1      the same as a Debug build with ASan + UBSan
#   make demo                 build and run the main job on the bundled example
#   make bench                build and run the benchmarks
#   make coverage             check the reported uncertainties on 40 random simulated sets
#   make run                  build and start the program
#   make package              build the Debian package (build/release/package/)
#   make package-check        build it and check it with lintian without installing it
#   make fuzz                 build the libFuzzer harnesses with clang (see tests/fuzz/README.md)
#   make fuzz-long            run every harness in parallel (FUZZ_JOBS cores, FUZZ_SECONDS each) with a summary

SANITIZE ?= 0
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
  BUILD_TYPE ?= Debug
  BUILD_DIR ?= build/debug-asan
  CMAKE_EXTRA = -DRONCHI_SANITIZE=ON -DRONCHI_BUILD_BENCH=OFF
  CTEST_EXTRA = -LE slow
  export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
else
  BUILD_TYPE ?= Release
  BUILD_DIR ?= build/release
  CMAKE_EXTRA =
  CTEST_EXTRA =
endif
export QT_QPA_PLATFORM ?= offscreen

.PHONY: deps configure build test demo bench coverage run fuzz fuzz-long clean package package-check

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_EXTRA)

demo: build
	@bash tools/demo.sh $(BUILD_DIR)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/ronchi_*_bench; do echo "== $$b"; $$b || exit 1; done

coverage: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target ronchi_coverage
	@$(BUILD_DIR)/tools/ronchi_coverage $(COVERAGE_ARGS)

run: build
	@$(BUILD_DIR)/app/vexoronchi

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

package-check: build
	@bash tools/check-package.sh $(BUILD_DIR)

fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DRONCHI_BUILD_FUZZ=ON -DRONCHI_BUILD_TESTS=OFF -DRONCHI_BUILD_BENCH=OFF -DRONCHI_BUILD_GUI=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target ronchi_fuzz_all

# All harnesses at once on FUZZ_JOBS cores for FUZZ_SECONDS each, then a summary
# (executions, corpus size, findings per harness); see tests/fuzz/README.md.
FUZZ_JOBS ?= 8
FUZZ_SECONDS ?= 3600
fuzz-long: fuzz
	@bash tools/fuzz-long.sh build/fuzz tests/fuzz/corpus $(FUZZ_JOBS) $(FUZZ_SECONDS)

clean:
	rm -rf build
