# ./run.sh and ./test.sh at the top set up a bare machine (make included) and then use these:
#   make run    install what is missing, build, start the program in browser mode
#   make test   install what is missing, build, run the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# What scripts/setup.sh installs for: run (building), test, fuzz or all.
SETUP_FOR ?= run
test unit bench demo: SETUP_FOR = test
fuzz: SETUP_FOR = fuzz

.PHONY: all setup configure build run test unit fuzz bench demo format clean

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
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

# libFuzzer targets, built with clang in their own tree and run for a bounded time each.
FUZZ_SECONDS ?= 20
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target zv_fuzz_all
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	bash scripts/run-bench.sh $(BUILD)

# Two program instances and the test services on one computer (scripts/demo.sh).
demo: build
	bash scripts/demo.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-fuzz
