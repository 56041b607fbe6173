# One-command set-up, build, test and demo. Installs what is missing: Debian
# packages (as root or through sudo), a .venv with the pip requirements.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
APT_PACKAGES := ccache g++ make libopenblas-dev libeigen3-dev libtbb-dev nlohmann-json3-dev libfmt-dev \
	libgtest-dev libhwy-dev mesa-vulkan-drivers libvulkan1 libicu-dev
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_NOHASHDIR := 1
# Precompiled headers stay cacheable.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: setup build test test-cpp test-python test-avx512-emulated demo bench sanitize tsan clean

setup: $(VENV)/.requirements-stamp .apt-stamp

.apt-stamp:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@touch $@

$(VENV)/.requirements-stamp: requirements.txt
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements.txt
	@touch $@

build: setup
	$(PY) -m pip install --no-build-isolation --no-deps -q .

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600
	$(PY) -m pytest -q tests/python

# The C++ tests on an emulated AVX-512 processor (see tests/avx512/run_emulated.sh).
test-avx512-emulated: build
	bash tests/avx512/run_emulated.sh

demo: build
	$(PY) examples/quickstart.py
	$(PY) examples/train_mlp.py

# Every benchmark, Python and C++, even when one fails (the exit status names
# the failed ones), then the summary of every figure against its aim
# (build/bench-summary.json and .png; a full run also keeps
# benchmarks/results/<processor>.json). QUENLITH_BENCH_QUICK=1 runs each in
# quick mode; ISA=avx2 (avx512, sse4, scalar) runs the C++ benchmarks' kernels
# on that vector level.
bench: build
	$(PY) benchmarks/run_all.py $(if $(ISA),--isa=$(ISA))

# Sanitizer builds keep line tables only (-g1): enough for their stack traces,
# a fraction of the disk that full debug information takes. -O1 compiles the
# instrumented libraries in two thirds of the time -O2 takes.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DQN_BUILD_PYTHON=OFF

# C++ libraries and their tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	cmake -S . -B build-sanitize -G Ninja $(SANITIZE_FLAGS) -DQN_SANITIZE=ON
	cmake --build build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 900

# The libraries with process-wide shared state and their thread tests under
# ThreadSanitizer. TSAN_TESTS lists the test executables (under tests/cpp/)
# that run here; each runs whole, so its tests share one process. An entry
# "path:pattern" runs only the tests matching the GoogleTest filter (the rest
# of such an executable drives the oneTBB pool, whose uninstrumented internals
# ThreadSanitizer reports).
TSAN_TESTS := plugin/test_plugin telemetry/test_telemetry nn/test_nn:ZSpaceTrace*:OpMetaCapture*:DesireBridges*:DesirePipeline*:SpectralStage*:CoherenceSnapshots*:CoherenceTrace*:PsiRun*:PsiBus* \
  util/test_util:PoisonMutex* tensor/test_tensor:PoolChunks*:RowwiseParallel*:ElementwiseParallel*:MatmulRepeatability.Concurrent*:CpuSimd*
# Each filtered executable is built from the test files of its suites only:
# "nn/test_nn:A*:B.C*" gives -DQN_TEST_SUITES_nn=A|B.
empty :=
space := $(empty) $(empty)
tsan_suites = -DQN_TEST_SUITES_$(patsubst test_%,%,$(notdir $(1)))=$(subst $(space),|,$(foreach f,$(2),$(firstword $(subst ., ,$(subst *,,$(f))))))
TSAN_SUITES := $(foreach e,$(TSAN_TESTS),$(if $(findstring :,$(e)),"$(call tsan_suites,$(firstword $(subst :, ,$(e))),$(wordlist 2,99,$(subst :, ,$(e))))"))
tsan: setup
	cmake -S . -B build-tsan -G Ninja $(SANITIZE_FLAGS) -DQN_TSAN=ON $(TSAN_SUITES)
	cmake --build build-tsan --target $(notdir $(foreach t,$(TSAN_TESTS),$(firstword $(subst :, ,$(t)))))
	@for e in $(TSAN_TESTS); do t=$${e%%:*}; f=$${e#$$t}; f=$${f#:}; echo "== tsan $$e"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/cpp/$$t --gtest_filter="$${f:-*}" \
	  || exit 1; done

clean:
	rm -rf build build-* .apt-stamp
