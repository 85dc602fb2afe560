# Thin driver over CMake. make deps: the Debian packages; make: build; make check: build and run every test;
# make demo: build and run the simulator and the controller together;
# make firmware: the board's firmware images; make emulated-check: ledcheck
# against the emulated board, with its JUnit report, session dump and page;
# make readme-picture: the README's picture of such a page.
PRESET ?= default
WERROR := $(if $(CI),ON,OFF)
BUILD_DIR := $(if $(filter default,$(PRESET)),build,build-$(PRESET))

.PHONY: all deps macos build firmware firmware-if-toolchain emulated-check lab-check periods-check readme-picture portable check check-loaded demo bench sanitize format format-check lint man-check package clean

all: build

# The Debian packages everything here needs (tools/debian-packages).
deps:
	@sh tools/install-deps

build:
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
		cmake --preset $(PRESET) -DLEDLINK_WERROR=$(WERROR) -G "$$(command -v ninja >/dev/null && echo Ninja || echo 'Unix Makefiles')"; fi
	cmake --build --preset $(PRESET) -j

# The board's firmware, with Debian's Arm bare-metal toolchain, in build-fw,
# and the ATmega family's with Debian's AVR toolchain, in build-fw-avr: skipped,
# saying so, where avr-g++ is missing, and required in CI.
FW_DIR := build-fw
FW_AVR_DIR := build-fw-avr
firmware:
	@if [ ! -f $(FW_DIR)/CMakeCache.txt ]; then \
		cmake -S fw -B $(FW_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/fw/arm-none-eabi.cmake -DLEDLINK_WERROR=$(WERROR); fi
	cmake --build $(FW_DIR) -j
	@if ! command -v avr-g++ >/dev/null; then \
		if [ -n "$(CI)" ]; then echo "no avr-g++ (Debian: gcc-avr): CI builds the ATmega firmware" >&2; exit 1; fi; \
		echo "no avr-g++ (Debian: gcc-avr): the ATmega firmware is not built"; \
	else if [ ! -f $(FW_AVR_DIR)/CMakeCache.txt ]; then \
		cmake -S fw -B $(FW_AVR_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/fw/avr-gcc.cmake -DLEDLINK_WERROR=$(WERROR); fi; \
		cmake --build $(FW_AVR_DIR) -j; fi

# The emulator's tests and the package want the firmware; without the
# toolchain the tests skip and the package goes without the images.
firmware-if-toolchain:
	@if command -v arm-none-eabi-g++ >/dev/null; then $(MAKE) --no-print-directory firmware; \
	else echo "no arm-none-eabi-g++: the firmware is not built, and its tests will skip"; fi

check: build firmware-if-toolchain
	@command -v qemu-system-arm >/dev/null || echo "no qemu-system-arm: the emulated board's tests will skip"
	@for tool in xmllint sigrok-cli vcd2fst chromium; do command -v $$tool >/dev/null || \
		echo "no $$tool: the tests of ledcheck's reports will skip"; done
	@sh tools/run-tests $(PRESET) $(BUILD_DIR)

# The same suite on a busy machine: two cores beside four CPU hogs.
check-loaded: build firmware-if-toolchain
	@sh tools/check-loaded $(PRESET) $(BUILD_DIR)

# ledcheck against the emulated board, as a firmware author's CI runs it; the
# JUnit report and the session's dump are kept in the build folder.
emulated-check: build firmware
	@sh tools/emulated-check $(BUILD_DIR)

# Four emulated boards behind one ser2net and two that fail, in one ledlab run (tools/lab-check).
lab-check: build firmware
	@sh tools/lab-check $(BUILD_DIR)

# ledcheck against ledsim, both built with another table of blink periods
# (tools/periods-check): no period is held anywhere but in that table.
periods-check:
	@LEDLINK_WERROR=$(WERROR) sh tools/periods-check build-periods

# The README's picture of ledcheck's page (doc/ledcheck-page.png), from a
# session against ledsim, rendered by headless Chromium.
readme-picture: build
	@sh tools/readme-picture $(BUILD_DIR)

demo: build
	@sh tools/ledlink demo --bin $(BUILD_DIR)

# The benchmark's echo images (each emulated board's latency floor) are built
# beside the firmware, in each firmware tree that make firmware made.
bench: build firmware-if-toolchain
	@for tree in $(FW_DIR) $(FW_AVR_DIR); do if [ -f $$tree/CMakeCache.txt ]; then \
		cmake --build $$tree --target bench-images >/dev/null || exit 1; fi; done
	$(BUILD_DIR)/bin/ledbench --out $(BUILD_DIR)/bench.md

sanitize:
	$(MAKE) check PRESET=asan
	$(MAKE) check PRESET=tsan

format:
	clang-format -i $$(git ls-files --cached --others --exclude-standard '*.cpp' '*.h')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# The programs' own sources; the tests are left to the compiler's warnings.
LINT_SOURCES = $$(git ls-files 'io/*.cpp' 'board/*.cpp' 'ctl/*.cpp' 'sim/*.cpp' 'check/*.cpp' 'lab/*.cpp' 'emulate/*.cpp' 'bench/*.cpp')
# The shell scripts: the launcher, what it and make run; with Debian's shellcheck.
# First of all, tools/include-graph: which folder may include from which.
SHELL_SOURCES = tools/ledlink tools/emulated-check tools/lab-check tools/install-deps tools/headless-chromium \
	tools/include-graph

lint: build
	sh tools/include-graph
	clang-tidy --quiet -p $(BUILD_DIR) $(LINT_SOURCES)
	cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability --inline-suppr \
		--std=c++20 --language=c++ -I protocol -I io -I board -I ctl -I sim -I check -I lab -I emulate $(LINT_SOURCES)
	shellcheck $(SHELL_SOURCES)

# The programs for macOS (arm64 and x86-64), built here with Zig's toolchain
# from the npm registry: they compile and link; nothing runs them.
macos:
	@sh tools/build-macos

# The programs alone, without the tests' harness, and the check that their
# sources hold nothing Linux-only outside #ifdef __linux__.
portable:
	cmake -S . -B build-portable -DLEDLINK_TESTS=OFF -DLEDLINK_WERROR=$(WERROR) >/dev/null
	cmake --build build-portable -j
	sh tools/check-portable

man-check:
	@for page in man/*.1; do \
		out=$$(groff -man -ww -t -Tutf8 "$$page" 2>&1 >/dev/null); \
		if [ -n "$$out" ]; then echo "$$page: $$out"; exit 1; fi; done; echo "man pages: groff -man -ww clean"

# The Debian package, and a check that it holds the programs, the launcher and the pages.
package: build firmware-if-toolchain
	cd $(BUILD_DIR) && cpack -G DEB >/dev/null
	@sh tools/check-package $(BUILD_DIR)

clean:
	rm -rf build build-asan build-tsan build-clang build-select build-fw build-fw-avr build-portable build-periods build-macos
