# Entry points for developers: `make run` and `make test` (see README.md).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test bench install clean

all: build

deps:
	@sh scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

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

clean:
	rm -rf $(BUILD) $(BUILD)-bench
