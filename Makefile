# Everything goes through CMake presets; see README.md.
PRESET ?= default
# Modules whose tests also run under the sanitizers on every `make test`.
SANITIZED ?= base net store

.PHONY: all deps configure build test test-sanitizers bench run format clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build test-sanitizers
	@ctest --preset $(PRESET)

# The concurrency-heavy modules under AddressSanitizer and ThreadSanitizer.
test-sanitizers: deps
	@scripts/sanitize.sh $(SANITIZED)

bench: build
	@scripts/bench.sh

run: build
	@scripts/run.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
