# User-facing entry points. Each target installs what is missing first.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 20
JOBS      ?= $(shell nproc)

.PHONY: deps configure build run test test-all bench test-asan test-tsan fuzz-build fuzz fuzz-replay clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The node in the foreground on the default data directory ($$HOME/.orvane).
run: build
	$(BUILD_DIR)/daemon/OrvaneNode debug

test: build
	cd $(BUILD_DIR) && ctest -LE slow --output-on-failure -j $(JOBS)

test-all: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for program in $(BUILD_DIR)/bench/*_bench; do echo "== $$program"; $$program || exit 1; done

# The leak suppressions name third-party libraries only (the OpenCL driver
# and its compiler, whose leaks depend on a cold kernel cache in HOME).
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp \
		ctest -LE slow --output-on-failure -j $(JOBS)

# Every data race ends the program, so a race fails its test.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE_THREAD=ON -DORVANE_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest -LE slow --output-on-failure -j $(JOBS)

# The libFuzzer targets of the decoders, built by clang in a tree of their
# own with their seed corpora written by the project's encoders.
fuzz-build:
	./scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON \
		-DORVANE_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	$(FUZZ_DIR)/tests/fuzz/write_seed_corpus $(FUZZ_DIR)/corpus

# Each target fuzzes for FUZZ_SECONDS; a crash, leak, hang or failed check fails.
fuzz: fuzz-build
	./tests/fuzz/run_targets.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Each target runs every input of its corpus once: what CI does where clang is.
fuzz-replay: fuzz-build
	./tests/fuzz/run_targets.sh $(FUZZ_DIR) 0

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
