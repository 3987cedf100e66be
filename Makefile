# ./run.sh and ./test.sh at the top set up a bare machine (make included) and then use these:
#   make run    install what is missing, build, start the program in browser mode
#   make test   install what is missing, build, run the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting (for timers, sockets, the programs they start), so the
# runs take twice as many at once as there are build jobs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
# What scripts/setup.sh installs for: run (building), test, fuzz or all.
SETUP_FOR ?= run
test unit bench demo: SETUP_FOR = test
fuzz: SETUP_FOR = fuzz
# The sanitizer builds need clang (fuzz) and run the tests (test): both.
asan tsan: SETUP_FOR = all

.PHONY: all setup configure build run test unit fuzz bench demo format clean asan tsan

all: build

setup:
	sh scripts/setup.sh $(SETUP_FOR)

# Always re-run: new module folders are found at configure time, and a re-run takes a second.
configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/zarvane -ui webui $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) -L unit

# libFuzzer targets, built with clang in their own tree and run for a bounded time each.
FUZZ_SECONDS ?= 20
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target zv_fuzz_all
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Sanitizer builds, each in a tree of its own, built with clang at -O1 (docs/SANITIZERS.md):
#   make asan   AddressSanitizer + UBSan, leak checking on, every finding fatal
#   make tsan   ThreadSanitizer
# SAN_GROUPS limits the build and the run to groups of tests: top folders (core, libp2p, p2p,
# platform, client, tests) and "process"; empty means every test. CI runs SAN_GROUPS="core libp2p process".
SAN_GROUPS ?=
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
san_empty :=
san_space := $(san_empty) $(san_empty)
san_bar := |
san_targets = $(if $(strip $(SAN_GROUPS)),--target $(addprefix zv_tests_,$(SAN_GROUPS)))
san_labels = $(if $(strip $(SAN_GROUPS)),-L '^(unit-)?($(subst $(san_space),$(san_bar),$(strip $(SAN_GROUPS))))$$')

asan: setup
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DZV_SANITIZE=address > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) $(san_targets)
	bash scripts/run-sanitized.sh address $(ASAN_BUILD) -j $(TEST_JOBS) $(san_labels)

tsan: setup
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DZV_SANITIZE=thread > /dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) $(san_targets)
	bash scripts/run-sanitized.sh thread $(TSAN_BUILD) -j $(JOBS) $(san_labels)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target zv_benches
	bash scripts/run-bench.sh $(BUILD)

# Two program instances and the test services on one computer (scripts/demo.sh).
demo: build
	bash scripts/demo.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-fuzz $(ASAN_BUILD) $(TSAN_BUILD)
