# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DDNQ_WERROR=ON
endif

.PHONY: run test deps configure build sanitize tsan clean

# Idempotent: checks packages and pinned files, and returns in under a second once done.
deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

# Everything: the program, the test programs and the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the program and the libraries it links, so the window opens without waiting for the tests.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target densitra
	$(BUILD)/src/densitra

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Address and undefined-behaviour sanitizers over the unit tests.
sanitize: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DDNQ_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# The concurrency tests (channels, the save task and its retries, the alert and toast queues, the
# logger) under the thread sanitizer.
TSAN_TESTS = ^(ChannelTest|ExperimentSaverTest|FailedSaves|AlertQueueTest|LogFile|Logging)
tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DDNQ_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS) --target dnq_tests_utils dnq_tests_models dnq_tests_platform
	ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
