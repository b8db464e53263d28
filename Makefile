# Thin wrapper over the CMake presets. `make test` and `make demo` work on a
# fresh Debian 12 machine: both install what is missing first.
SHELL := /bin/bash
.DEFAULT_GOAL := build

BUILD_ARGS ?=

.PHONY: bootstrap configure build test demo bench soak package install asan tsan fuzz debug format clean

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	cmake --preset release

build: configure
	cmake --build --preset release $(BUILD_ARGS)

test: build
	@scripts/run-tests release

# REPLAY=FILE: the simulator replays that recording (varnex-relay-tap --record)
# instead of its synthetic market. TLS=1: over wss, the viewer trusting the
# simulator's self-signed certificate.
demo: build
	@REPLAY="$(REPLAY)" TLS="$(TLS)" scripts/demo

bench: build
	@scripts/run-bench

# The real program under Xvfb for a while (two minutes unless SOAK_ARGS says
# otherwise, e.g. SOAK_ARGS="--duration 1800").
soak: build
	@bench/soak.sh $(SOAK_ARGS)

# The Debian package; prints the path of build/varnex_<version>_<arch>.deb.
package: build
	@cmake --build --preset release --target deb >build/release/deb.log 2>&1 || \
	  { cat build/release/deb.log; exit 1; }
	@grep -x '/.*\.deb' build/release/deb.log | tail -n 1

# The same tree as the package, under PREFIX (default /usr/local; DESTDIR works).
PREFIX ?= /usr/local
install: build
	cmake --install build/release --prefix "$(PREFIX)" --strip

asan: bootstrap
	cmake --preset asan
	cmake --build --preset asan $(BUILD_ARGS)
	@scripts/run-tests asan

# The native tasks, relay client and simulator under ThreadSanitizer (no window).
tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan $(BUILD_ARGS)
	@scripts/run-tests tsan

# libFuzzer targets (clang, ASan + UBSan), each run for FUZZ_SECONDS (default 60);
# findings are kept under build/fuzz/artifacts/.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz $(BUILD_ARGS)
	@scripts/run-fuzz $(FUZZ_SECONDS)

debug: bootstrap
	cmake --preset debug
	cmake --build --preset debug $(BUILD_ARGS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
