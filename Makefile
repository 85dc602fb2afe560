# Thin driver over CMake. make: build; make check: build and run every test;
# make demo: build and run the simulator and the controller together.
PRESET ?= default
WERROR := $(if $(CI),ON,OFF)
BUILD_DIR := $(if $(filter default,$(PRESET)),build,build-$(PRESET))

.PHONY: all build check demo bench sanitize format format-check lint package clean

all: build

build:
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
		cmake --preset $(PRESET) -DLEDLINK_WERROR=$(WERROR) -G "$$(command -v ninja >/dev/null && echo Ninja || echo 'Unix Makefiles')"; fi
	cmake --build --preset $(PRESET) -j

check: build
	ctest --preset $(PRESET)

demo: build
	@sh tools/ledlink demo --bin $(BUILD_DIR)

bench: build
	$(BUILD_DIR)/bench/ledbench --bin $(BUILD_DIR) --out $(BUILD_DIR)/bench.md

sanitize:
	$(MAKE) check PRESET=asan
	$(MAKE) check PRESET=tsan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# The programs' own sources; the tests are left to the compiler's warnings.
LINT_SOURCES = $$(git ls-files 'io/*.cpp' 'ctl/*.cpp' 'sim/*.cpp' 'bench/*.cpp')

lint: build
	clang-tidy --quiet -p $(BUILD_DIR) $(LINT_SOURCES)
	cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability --inline-suppr \
		--std=c++20 --language=c++ -I io -I ctl -I sim $(LINT_SOURCES)

package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-clang
