# make run: build and start tavelo.  make test: build and run every test.
# make bench: build and run the benchmarks.  make install: install under
# PREFIX (default /usr/local).
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test run bench install clean

all: build

deps:
	@sh scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds only the two programs that it runs.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavelo Trn
	@sh scripts/run.sh $(BUILD)

bench: build
	sh bench/run.sh $(BUILD)

install: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavelo Trn
	cmake --install $(BUILD) --strip

clean:
	rm -rf $(BUILD)
