# The two commands of the README:
#   make run   installs what is missing, builds, runs the main job
#   make test  installs what is missing, builds, runs the whole suite twice:
#              a normal build and an AddressSanitizer + UBSan build
# Helpers: make build, make bench, make format, make clean.

JOBS        ?= $(shell nproc)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
BUILD_TYPE  ?= RelWithDebInfo
CMAKE_FLAGS ?= -DTAVRIN_WERROR=ON

.PHONY: all deps build build-asan run test test-normal test-asan bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The main job: a live MJPEG stream from ffmpeg on 127.0.0.1 read through
# TcpConnect + ZoStreamReader (after the small runtime tour of tavrin_hello).
run: build
	$(BUILD)/examples/tavrin_hello
	examples/live-demo.sh $(BUILD)/examples/tavrin_live_view 100

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-normal test-asan

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)
	@if [ -x build-bench/bench/run-bench ]; then build-bench/bench/run-bench; else for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; fi

format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
