# Quick start: `make demo` and `make test`. Everything installs what it needs first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
WIN_BUILD ?= build-windows
PY := /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: deps build test unit e2e asan asan-test tsan tsan-test demo bench fuzz windows-deps windows windows-test \
	clean format

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

e2e: build
	PROXY_BIN=$(abspath $(BUILD))/proxy $(PY) -m pytest -q tests/e2e

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests proxy

asan-test: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREADS=ON

# The event loops share the upstream pool, HTTP/2 connections and the peer caches.
tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests proxy

tsan-test: tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The sanitizer build doubles the compile time on a 2-core CI machine; run it with `make asan-test`.
test: build
	$(MAKE) unit e2e windows-test

demo: build
	$(PY) scripts/demo.py --proxy $(abspath $(BUILD))/proxy

bench: build
	bash bench/run.sh

fuzz: deps
	bash scripts/fuzz.sh

# proxy.exe for Windows x64, cross-built with mingw-w64 against static OpenSSL, nghttp2 and zlib,
# and tested under wine.
windows-deps:
	@bash scripts/install-deps.sh windows

$(WIN_BUILD)/build.ninja:
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

windows: windows-deps
	$(MAKE) $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS)

windows-test: windows
	PROXY_EXE=$(abspath $(WIN_BUILD))/proxy.exe WINDOWS_TOOLS=$(abspath $(WIN_BUILD))/tests \
		$(PY) -m pytest -q tests/windows

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'bench/*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD) build-fuzz
