# The two set-up commands: `make run` builds a Release tree and starts a node; `make test` builds under
# AddressSanitizer + UndefinedBehaviorSanitizer and runs the whole suite. Both install what is missing first.
.PHONY: run run-three test fuzz chaos deps build-release build-asan build-fuzz clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DATA_DIR ?= $(CURDIR)/data
# make fuzz: seconds per harness (FUZZ_SECONDS=600 for long runs) and harnesses at a time.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2
# make test: total wall-clock seconds shared by every harness's short run.
FUZZ_TEST_BUDGET ?= 90
# make test: tests at a time. The process tests start three daemons each, all syncing to one disk: past eight at
# once their bounded waits measure the disk queue of a large machine rather than the system under test.
TEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

deps:
	./scripts/install-deps

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBRIDB_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	@if [ -x build/release/obridbd ]; then \
	  mkdir -p "$(DATA_DIR)"; \
	  exec build/release/obridbd --config "$(CURDIR)/config/single-node.toml" --data-dir "$(DATA_DIR)"; \
	else \
	  echo "build/release/obridbd is missing: the Release build did not produce it."; exit 1; \
	fi

# Three nodes on loopback (config/three-node/): each logs to data/node<n>.log and keeps its data in data/node<n>.
# Ctrl-C stops all three by their process ids.
run-three: build-release
	@if [ ! -x build/release/obridbd ]; then \
	  echo "build/release/obridbd is missing: the Release build did not produce it."; exit 1; \
	fi; \
	mkdir -p data/node1 data/node2 data/node3; \
	build/release/obridbd --config config/three-node/node1.toml 2>>data/node1.log & p1=$$!; \
	build/release/obridbd --config config/three-node/node2.toml 2>>data/node2.log & p2=$$!; \
	build/release/obridbd --config config/three-node/node3.toml 2>>data/node3.log & p3=$$!; \
	trap 'kill -TERM $$p1 $$p2 $$p3 2>/dev/null' INT TERM; \
	echo "three nodes: pids $$p1 $$p2 $$p3, clients on 127.0.0.1:7701-7703, logs in data/node<n>.log"; \
	wait $$p1 $$p2 $$p3

build-asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOBRIDB_SANITIZE=ON -DOBRIDB_BUILD_BENCH=OFF
	cmake --build build/asan -j $(JOBS)

# The libFuzzer harnesses need clang; the whole tree is built again with coverage instrumentation.
build-fuzz: deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DOBRIDB_BUILD_FUZZ=ON -DOBRIDB_BUILD_TESTS=OFF -DOBRIDB_BUILD_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

fuzz: build-fuzz
	./scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The include layering check runs first: a folder below the engine that includes one above it, or any file
# that includes another folder's internal header, fails the run.
# Any sanitizer report aborts its test (halt_on_error, -fno-sanitize-recover), so it fails the run.
# Every fuzz harness then runs briefly (a finding fails the run).
test: build-asan build-fuzz
	./scripts/check-includes
	cd build/asan && \
	  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)
	./scripts/run-fuzz build/fuzz --budget $(FUZZ_TEST_BUDGET) $(JOBS)

# The long form of the bank chaos run under the sanitizers: MINUTES of seeded faults on three daemons, then the
# checks; the report is printed and written as JSON (REPORT, else bank_chaos_<seed>.json in build/asan/tests).
# Without SEED the run picks one and prints it; the same seed gives the same fault schedule.
MINUTES ?= 30
chaos: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOBRIDB_SANITIZE=ON -DOBRIDB_BUILD_BENCH=OFF
	cmake --build build/asan -j $(JOBS) --target bank_chaos
	cd build/asan/tests && \
	  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ./bank_chaos --minutes $(MINUTES) $(if $(SEED),--seed $(SEED)) $(if $(REPORT),--report $(REPORT))

clean:
	rm -rf build
