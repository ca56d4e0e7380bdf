# Everything goes through CMake presets; see README.md.
PRESET ?= default
# Modules whose tests also run under the sanitizers on every `make test`:
# SANITIZED under ASan+UBSan and TSan, TSAN_SANITIZED under TSan only.
SANITIZED ?= base net store
TSAN_SANITIZED ?= session app web usbmux discovery
# Seconds per fuzz target: `make fuzz` runs each this long, `make test` briefly.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 3

.PHONY: all deps configure build package lint lint-format lint-naming test test-scripts test-sanitizers test-fuzz test-windows fuzz bench run format clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The Debian package: build/$(PRESET)/package/quaylark_<version>_amd64.deb (cmake/Package.cmake).
package: configure
	@cmake --build --preset $(PRESET) --target quaylark qk_package_files
	@cd build/$(PRESET) && cpack --config CPackConfig.cmake

# deps comes first: the formatting check needs clang-format, which it installs.
test: deps lint-format build lint-naming test-scripts test-sanitizers test-fuzz test-windows
	@ctest --preset $(PRESET)

# The scripts' own tests: the Node.js check, the naming check's record, and
# the Wine runner's prefixes against a stand-in Wine.
test-scripts:
	@scripts/check-node-test.py
	@scripts/lint-test.py
	@scripts/wine-run-test.sh

# The Windows cross build (its libraries come from scripts/win-deps.sh, built
# once into ~/.cache) and its tests under Wine. The Wine prefix is made first:
# the build lists each test program's tests by running it, within a minute.
# The last test to end stops Wine's server (scripts/wine-run.sh); the stop
# after the run also ends what a test that ran out of time left behind.
test-windows: deps
	@scripts/wine-run.sh --prepare build/windows/wine
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows
	@ctest --preset windows; status=$$?; scripts/wine-run.sh --stop build/windows/wine; exit $$status

# The Windows installer, build/windows/Quaylark-<version>-setup.exe, made by
# NSIS around the cross-built quaylark.exe.
.PHONY: package-windows
package-windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows --target package-windows

# The concurrency-heavy modules under AddressSanitizer and ThreadSanitizer.
test-sanitizers: deps
	@scripts/sanitize.sh --tsan-only "$(TSAN_SANITIZED)" $(SANITIZED)

# Every libFuzzer target a few seconds from its seed corpus, so a regression
# in a parser shows.
test-fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) scripts/fuzz.sh

# Every libFuzzer target under ASan+UBSan for FUZZ_SECONDS each.
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

bench: build
	@scripts/bench.sh

run: build
	@scripts/run.sh

# The house style: formatting of every tracked C/C++ file and the naming scheme (.clang-tidy),
# with every finding shown. `make test` stops on a formatting difference or a naming finding.
lint: configure
	@scripts/lint.py --build build/$(PRESET)

lint-format: deps
	@scripts/lint.py --format

# Every translation unit of the build's compile database; after the build, which
# writes the database and the header dependencies that let a run skip a unit
# whose every input is unchanged since a recorded pass (scripts/naming-passed.txt).
lint-naming: build
	@scripts/lint.py --naming --build build/$(PRESET)

format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
