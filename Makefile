# Entry points for developers: `make run` and `make test` (see README.md).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
# WERROR=ON: warnings are errors (CI); left as configured when not given.
WERROR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test sanitize bench install deb deb-test clean

all: build

deps:
	@sh scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(if $(WERROR),-DMORCELOR_WERROR=$(WERROR)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the program only, quietly: the build's output is shown when it fails.
run: configure
	@echo "Building the program in $(BUILD)..."
	@cmake --build $(BUILD) -j $(JOBS) --target morcelor >$(BUILD)/run-build.log 2>&1 || \
	  { cat $(BUILD)/run-build.log; echo "Build failed (log: $(BUILD)/run-build.log)." >&2; exit 1; }
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "Le Morcelor needs a graphical display, and none is set (DISPLAY and WAYLAND_DISPLAY are empty)."; \
	  echo "Run it from a desktop session, or under a virtual display:"; \
	  echo "  xvfb-run -a $(BUILD)/src/morcelor $(ARGS)"; \
	else \
	  $(BUILD)/src/morcelor $(ARGS); \
	fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j 1

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (but for the
# cases that boot a kernel of their own, which run the same code on FAT), then the
# thread, split and stop tests under ThreadSanitizer. Qt itself is not instrumented:
# tsan.supp silences what happens inside it.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp:second_deadlock_stack=1
TSAN_TESTS = platform_thread platform_filecopy test_split test_split_stop test_join

sanitize: deps
	@cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DMORCELOR_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && $(SANITIZER_ENV) ctest --output-on-failure -j 1 -LE kernel
	@cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DMORCELOR_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@cd $(BUILD)-tsan && for t in $(TSAN_TESTS); do $(SANITIZER_ENV) QT_QPA_PLATFORM=offscreen \
	  QT_QPA_PLATFORMTHEME= LC_ALL=C.UTF-8 tests/$$t || exit 1; done

bench: deps
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DMORCELOR_BUILD_BENCH=ON -DMORCELOR_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@sh bench/run.sh $(BUILD)-bench

# A build of its own without the test suite, installed stripped under PREFIX
# (or CMAKE_INSTALL_PREFIX); DESTDIR is honoured for staging.
INSTALL_BUILD ?= $(BUILD)-install
PREFIX ?= $(or $(CMAKE_INSTALL_PREFIX),/usr/local)

install: deps
	@cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DMORCELOR_BUILD_TESTS=OFF \
	  -DMORCELOR_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	@echo "Building the program in $(INSTALL_BUILD)..."
	@cmake --build $(INSTALL_BUILD) -j $(JOBS) >$(INSTALL_BUILD)/install-build.log 2>&1 || \
	  { cat $(INSTALL_BUILD)/install-build.log; echo "Build failed (log: $(INSTALL_BUILD)/install-build.log)." >&2; exit 1; }
	@DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD) --strip

# The Debian package, morcelor_<version>_<arch>.deb in DEB_BUILD, checked by lintian;
# deb-test installs it (as root), checks it and purges it (building it when there is none).
DEB_BUILD ?= $(BUILD)-deb

deb:
	@sh scripts/build-deb.sh $(DEB_BUILD)

deb-test:
	@sh scripts/test-deb.sh $(DEB_BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-install $(BUILD)-asan $(BUILD)-tsan $(BUILD)-deb
