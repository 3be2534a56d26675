# make run: build tavelo and start it, with the plumber and the Acme it
# needs (Plan 9 from User Space is built once into .deps/plan9port when
# none is installed).  make test: build and run every test, the stress
# suite and the real-Acme suite included.  make stress: the stress suite
# alone.  make asan, make tsan: the whole suite built with the sanitizers,
# in build-asan and build-tsan.  make format: format the C++ files as
# .clang-format says.  make bench: build and run the benchmarks.  make
# install: install under PREFIX (default /usr/local); make uninstall
# removes what it installed.  make deb: a Debian package in build-deb.
# run, install and deb install only the Debian packages that building and
# running need; test, stress, asan, tsan and bench also those of the tests.
# CMAKE_ARGS go to cmake (CMAKE_ARGS=-DTAVELO_WERROR=ON makes warnings
# errors).
BUILD ?= build
DEB_BUILD ?= build-deb
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
# When this make began, for make run's report of how long it took.
NOW := $(shell date +%s)

.PHONY: all deps deps-test configure configure-test build test stress asan \
	tsan format run bench install uninstall deb clean

all: build

deps:
	@sh scripts/deps.sh run

deps-test:
	@sh scripts/deps.sh test

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

configure-test: deps-test
	cmake -S . -B $(BUILD) -DTAVELO_TESTS=ON $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The real-Acme suite runs on the plan9port found, or on one built from a
# local source (scripts/plan9port.sh tests).
test: configure-test
	cmake --build $(BUILD) -j $(JOBS)
	@p9=$$(sh scripts/plan9port.sh tests) && \
	  PLAN9=$${p9:-$${PLAN9:-}} \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

stress: configure-test
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -L stress

asan: deps-test
	JOBS=$(JOBS) sh .ci/run asan

tsan: deps-test
	JOBS=$(JOBS) sh .ci/run tsan

# Builds only the two programs that it runs.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavelo Trn
	@TAVELO_RUN_START=$(NOW) sh scripts/run.sh $(BUILD)

# Formats every C++ file as .clang-format says (CI checks it).
format:
	sh scripts/check-format.sh --fix

bench: deps-test
	cmake -S . -B $(BUILD) -DTAVELO_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	sh bench/run.sh $(BUILD)

# The prefix is taken when installing: the plumbing rules and the manual
# page name the place they are installed to.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavelo Trn
	cmake --install $(BUILD) --prefix $(PREFIX) --strip
	cp $(BUILD)/install_manifest.txt $(BUILD)/make-install-manifest.txt

# Removes the files that the last make install wrote.
uninstall:
	@if [ -f $(BUILD)/make-install-manifest.txt ]; then \
	  xargs -d '\n' rm -fv < $(BUILD)/make-install-manifest.txt && \
	  rm -f $(BUILD)/make-install-manifest.txt; \
	else \
	  echo "make uninstall: nothing installed from $(BUILD)" >&2; \
	fi

deb:
	@sh scripts/deps.sh deb
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DTAVELO_TESTS=OFF -DTAVELO_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(DEB_BUILD) -j $(JOBS) --target tavelo Trn
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(DEB_BUILD) build-asan build-tsan build-ci build-fuzz
