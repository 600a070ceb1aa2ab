# The two commands of the README:
#   make run   installs what is missing, builds, runs the main job
#   make test  installs what is missing, builds, runs the whole suite twice:
#              a normal build and an AddressSanitizer + UBSan build
# Helpers: make build, make bench, make fuzz, make format, make clean.

JOBS        ?= $(shell nproc)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
BUILD_TYPE  ?= RelWithDebInfo
CMAKE_FLAGS ?= -DTAVRIN_WERROR=ON

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= http_client_reader keep_alive_client_reader mime_client_reader xml_reader zo_protocol_reader

.PHONY: all deps build build-asan run test test-normal test-asan bench fuzz format clean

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

# ThreadSanitizer over the whole suite, in a third build (not part of make
# test). A report fails its test; tests/tsan.supp says what may be suppressed.
TSAN_BUILD ?= build-tsan
TSAN_FLAGS := -fsanitize=thread -g
.PHONY: tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)
	@if [ -x build-bench/bench/run-bench ]; then build-bench/bench/run-bench; else for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; fi

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS, one
# after the other, on a corpus kept in $(FUZZ_BUILD)/corpus/<target> and
# seeded from tests/data and the past findings in tests/data/fuzz-regress/
# (which make test replays). Crash inputs land in $(FUZZ_BUILD)/artifacts/.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_BUILD_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF \
	  -DTAVRIN_BUILD_TOOLS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(FUZZ_BUILD)/fuzz/tavrin_fuzz_seeds tests/data $(FUZZ_BUILD)/seeds
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t $$dict -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -max_len=16384 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t \
	    $$( [ -d tests/data/fuzz-regress/$$t ] && echo tests/data/fuzz-regress/$$t ); \
	done

format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
