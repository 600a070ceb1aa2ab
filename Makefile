# The two commands of the README:
#   make run   installs what is missing, builds the library and the tools, runs
#              the main job (the tool against the recorder simulator)
#   make test  installs what is missing, builds, runs the whole suite three
#              times: a normal build, an AddressSanitizer + UBSan build and a
#              ThreadSanitizer build, then make docs
# `make help` lists every target.

JOBS        ?= $(shell nproc)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
BUILD_TYPE  ?= RelWithDebInfo
CMAKE_FLAGS ?= -DTAVRIN_WERROR=ON

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
# Inputs of the stream targets are at most this long (a head and a few parts or
# frames, past the HTTP reader's first 4 KiB buffer); xml_reader and
# zo_protocol_reader, one document per input, take 16 KiB.
FUZZ_STREAM_MAX_LEN ?= 8192
FUZZ_TARGETS ?= http_client_reader keep_alive_client_reader mime_client_reader xml_reader zo_protocol_reader \
                zo_stream_reader playback_reader_orvik

.PHONY: all help deps deps-test configure build build-asan run test test-normal test-asan tsan bench \
	fuzz format docs package clean python

# The interpreter of the Python package: Debian's, whose packages provide
# pybind11, numpy and pytest (not a pyenv or venv python found first on PATH).
PYTHON      ?= /usr/bin/python3

all: build

help:
	@echo "make run         build the library and tools only; the tool against the recorder simulator"
	@echo "make test        the whole suite: normal build (build/), ASan + UBSan (build-asan/)"
	@echo "                 and ThreadSanitizer (build-tsan/), with the README program, an"
	@echo "                 install into a temporary prefix and, as root, the Debian packages"
	@echo "                 installed, used and removed again; then make docs (every public"
	@echo "                 declaration documented)"
	@echo "make build       library, examples and tests in build/"
	@echo "make build-asan  the same with AddressSanitizer + UBSan in build-asan/"
	@echo "make python      the Python package tavrin, installed into your site-packages"
	@echo "                 ($(PYTHON) -m site --user-site); its tests run in make test"
	@echo "make docs        API reference (HTML) with Doxygen in build-docs/html/"
	@echo "make package     Debian packages libtavrin0, libtavrin-dev, tavrin-tools and"
	@echo "                 python3-tavrin in build-package/ (Release build, CPack), checked with lintian"
	@echo "make tsan        the suite under ThreadSanitizer in build-tsan/ (part of make test)"
	@echo "make bench       benchmarks in build-bench/"
	@echo "make fuzz        libFuzzer targets for FUZZ_SECONDS each in build-fuzz/"
	@echo "make format      clang-format every C++ file"
	@echo "make deps        install what the build and make run need (deps-test: and the tests)"
	@echo "make clean       remove every build folder"
	@echo "Variables: JOBS=$(JOBS) BUILD_TYPE=$(BUILD_TYPE) CMAKE_FLAGS='$(CMAKE_FLAGS)'"

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_PYTHON=ON \
	  -DTAVRIN_PYTHON=$(PYTHON) $(CMAKE_FLAGS) >/dev/null

build: deps-test configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_PYTHON=ON \
	  -DTAVRIN_PYTHON=$(PYTHON) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The main job: tavrin-sim on a free loopback port, then the tavrin tool
# against it (a few seconds of live frames into ./frames with a contact sheet,
# the transaction list, a recorded span); the simulator is stopped by its pid.
# Builds the library, the signature plug-in, the two programs and the
# examples the README runs (the test suite is not configured, so its packages
# are not needed).
RUN_TARGETS  := tavrin dizurerividi tavrin-sim tavrin_tool tavrin_hello tavrin_live_view \
                tavrin_first_frames
RUN_SECONDS  ?= 4
run: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	examples/sim-demo.sh $(BUILD)/tools/tavrin/tavrin $(BUILD)/tools/sim/tavrin-sim $(RUN_SECONDS) ./frames

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-normal test-asan tsan docs

# ThreadSanitizer over the whole suite, in the third build of make test. A
# report fails its test; tests/tsan.supp says what may be suppressed (nothing
# so far: keep it that way).
# The install test is left out: a plain client cannot load a TSan library.
TSAN_BUILD ?= build-tsan
TSAN_FLAGS := -fsanitize=thread -g
.PHONY: tsan
tsan: deps-test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_PYTHON=OFF \
	  -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -E '^packaging\.(install|deb)$$'

# Debian's Google Benchmark library is built with assertions, so it may print
# "***WARNING*** Library was built as DEBUG": that is the benchmark library,
# not tavrin (built Release here).
bench: deps
	@scripts/install-deps --all
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)
	@echo "note: a '***WARNING*** Library was built as DEBUG' line below is about Debian's libbenchmark, not tavrin (Release)"
	@if [ -x build-bench/bench/run-bench ]; then build-bench/bench/run-bench; else for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; fi
	@if [ -d build-bench/python/tavrin ]; then $(PYTHON) bench/python_bench.py build-bench; fi

# The Python package: built with the library in $(BUILD), then installed
# into the user's site-packages (the package folder tavrin/ with the library
# and the signature plug-in beside the module). Nothing comes from PyPI.
python: deps
	@scripts/install-deps --python
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAVRIN_BUILD_PYTHON=ON \
	  -DTAVRIN_PYTHON=$(PYTHON) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target tavrin_python dizurerividi
	cmake --install $(BUILD) --component python --prefix "$$($(PYTHON) -m site --user-site)"
	@cd / && $(PYTHON) -c 'import tavrin; print("tavrin for Python:", tavrin.__file__)'

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS, one
# after the other, on a corpus kept in $(FUZZ_BUILD)/corpus/<target> and
# seeded from tests/data and the past findings in tests/data/fuzz-regress/
# (which make test replays). Crash inputs land in $(FUZZ_BUILD)/artifacts/.
# The targets split an input into at most TAVRIN_FUZZ_MAX_PIECES pieces (64;
# the environment may change it); the replay tests run inputs of any length at
# their own splits. One process fuzzes each corpus, so it is not re-read
# for inputs that others found (-reload=0: re-reading a corpus of thousands
# of files cost a twentieth of the run).
fuzz: deps
	@scripts/install-deps --all
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_BUILD_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF \
	  -DTAVRIN_BUILD_TOOLS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(FUZZ_BUILD)/fuzz/tavrin_fuzz_seeds tests/data $(FUZZ_BUILD)/seeds
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  case $$t in xml_reader|zo_protocol_reader) len=16384;; *) len=$(FUZZ_STREAM_MAX_LEN);; esac; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s, inputs up to $$len bytes"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t $$dict -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -max_len=$$len -print_final_stats=1 -reload=0 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t \
	    $$( [ -d tests/data/fuzz-regress/$$t ] && echo tests/data/fuzz-regress/$$t ); \
	done

# The API reference. Warnings are errors for the whole public interface: a
# class, function, member or constant of include/tavrin/ without a Doxygen
# comment fails the build. The remarks are kept in warnings.log and printed.
DOCS_BUILD ?= build-docs
docs:
	@scripts/install-deps --docs
	@mkdir -p $(DOCS_BUILD)
	cd docs && DOCS_OUT=$(CURDIR)/$(DOCS_BUILD) DOCS_INPUT="$(CURDIR)/include $(CURDIR)/docs/guide.md" \
	  DOCS_WARN_AS_ERROR=FAIL_ON_WARNINGS DOCS_WARN_LOG=$(CURDIR)/$(DOCS_BUILD)/warnings.log doxygen Doxyfile \
	  || { cat $(CURDIR)/$(DOCS_BUILD)/warnings.log >&2; \
	       echo "make docs: $$(wc -l < $(CURDIR)/$(DOCS_BUILD)/warnings.log) Doxygen remarks above; every public declaration needs a Doxygen comment" >&2; \
	       exit 1; }
	@echo "API reference: $(DOCS_BUILD)/html/index.html"

# The Debian packages (cmake/TavrinPackaging.cmake says what goes where):
# scripts/build-debs makes a Release build of the packaged targets in
# $(PACKAGE_BUILD) and runs CPack; lintian then checks the packages and fails
# on an error (its warnings are printed). Install them with
#   sudo apt-get install ./$(PACKAGE_BUILD)/*.deb
PACKAGE_BUILD ?= build-package
package:
	@scripts/install-deps --package
	scripts/build-debs $(PACKAGE_BUILD) $(JOBS)
	lintian --fail-on error $(PACKAGE_BUILD)/*.deb
	@ls -l $(PACKAGE_BUILD)/*.deb

format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DOCS_BUILD) $(PACKAGE_BUILD) build-bench
