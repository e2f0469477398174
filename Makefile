# `make run` runs the host with its example app; `make test` runs the whole test suite.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ pkg-config python3 openssl libgtest-dev libgmock-dev libbenchmark-dev \
            libasio-dev libssl-dev libc-ares-dev duktape-dev nlohmann-json3-dev iproute2 procps ca-certificates \
            netcat-openbsd
# The libFuzzer targets (tests/fuzz/run.sh): clang, then the sanitizer and fuzzer runtimes of the same major
# version, which only the installed clang can tell.
FUZZ_PACKAGES := clang
FORMAT_PACKAGES := clang-format
TIDY_PACKAGES := clang-tidy
# `make tidy` reads the compile commands of a folder that is only configured, never built. TIDY_FILES narrows
# the run to the files whose path matches that regular expression.
TIDY_BUILD ?= build-tidy
TIDY_FILES ?= $(CURDIR)/(host|modules|tcp|cipher|platform|tests|bench)/
# The C++ sources `make format` rewrites in place.
FORMAT_DIRS := host modules tcp cipher platform tests bench

.PHONY: all deps deps-fuzz deps-format deps-tidy configure build run test format tidy clean FORCE

all: build

# Installs the Debian packages named in $(1) that are missing: as root at once, else it says what to run.
define install-missing
@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" = 0 ]; then \
    echo "installing:" $$missing; \
    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
  else \
    echo "missing packages; run: sudo apt-get install -y" $$missing; exit 1; \
  fi; \
fi
endef

deps:
	$(call install-missing,$(PACKAGES))

deps-fuzz: deps
	$(call install-missing,$(FUZZ_PACKAGES))
	$(call install-missing,libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev)

deps-format:
	$(call install-missing,$(FORMAT_PACKAGES))

deps-tidy: deps
	$(call install-missing,$(TIDY_PACKAGES))

# The flags the build folder was configured with. Rewritten only when they change, so that a change (and only
# a change) configures the folder afresh: a new cache, so that a flag left out no longer applies either.
$(BUILD)/cmake-flags: FORCE
	@mkdir -p $(BUILD)
	@printf '%s\n' '$(subst ','\'',$(CMAKE_FLAGS))' | cmp -s - $@ || \
	  printf '%s\n' '$(subst ','\'',$(CMAKE_FLAGS))' > $@

$(BUILD)/build.ninja: $(BUILD)/cmake-flags | deps
	rm -f $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The host and its bundle only: the tests and benchmarks are built by `make test`.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quenlet
	./$(BUILD)/quenlet

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

format: deps-format
	find $(FORMAT_DIRS) \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format -i --style=file

tidy: deps-tidy
	cmake -S . -B $(TIDY_BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	run-clang-tidy -quiet -p $(TIDY_BUILD) -j $(JOBS) '$(TIDY_FILES)'

clean:
	rm -rf $(BUILD)
