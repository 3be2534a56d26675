# make run: build and start tavelo.  make test: build and run every test,
# the stress suite and the real-Acme suite included.  make stress: the
# stress suite alone.  make asan, make
# tsan: the whole suite built with the sanitizers, in build-asan and
# build-tsan.  make format: format the C++ files as .clang-format says.
# make bench: build and run the benchmarks.  make install:
# install under PREFIX (default /usr/local).  CMAKE_ARGS go to cmake
# (CMAKE_ARGS=-DTAVELO_WERROR=ON makes warnings errors).
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all deps configure build test stress asan tsan format run bench install clean

all: build

deps:
	@sh scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

stress: build
	ctest --test-dir $(BUILD) --output-on-failure -L stress

asan: deps
	JOBS=$(JOBS) sh .ci/run asan

tsan: deps
	JOBS=$(JOBS) sh .ci/run tsan

# Builds only the two programs that it runs.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavelo Trn
	@sh scripts/run.sh $(BUILD)

# Formats every C++ file as .clang-format says (CI checks it).
format:
	sh scripts/check-format.sh --fix

bench: build
	sh bench/run.sh $(BUILD)

install: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavelo Trn
	cmake --install $(BUILD) --strip

clean:
	rm -rf $(BUILD) build-asan build-tsan
