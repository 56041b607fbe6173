# One-command set-up, build, test and demo. Installs what is missing, in this
# order: Debian packages (as root or through sudo), then a .venv with the pip
# packages the command needs (requirements-build.txt for the library and the
# demo, requirements-test.txt and requirements-bench.txt for the peers).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
# CMake, CTest and Ninja are the venv's own (pip's cmake and ninja); CMake and Ninja are called by path.
CMAKE := $(CURDIR)/$(VENV)/bin/cmake
# CTest runs through the venv's Python, so the checkout's path reaches neither
# the shell (a space or quote in it split the command) nor pip's launcher
# script, whose exec line the shell expands (a $NAME in the path).
CTEST := $(PY) -c 'import cmake; cmake.ctest()'
NINJA := $(CURDIR)/$(VENV)/bin/ninja
# OpenBLAS for the dense products: scipy (PyPI's scipy-openblas32, the faster
# one on the machines measured) or debian (libopenblas-dev).
QN_OPENBLAS ?= scipy
APT_PACKAGES := ccache g++ python3-dev python3-venv libtbb-dev nlohmann-json3-dev libfmt-dev libgtest-dev \
	libhwy-dev libicu-dev mesa-vulkan-drivers libvulkan1 locales $(if $(filter debian,$(QN_OPENBLAS)),libopenblas-dev)
JOBS ?= $(shell nproc)
# ccache reads $NAME in its settings as an environment variable and has no
# escape for a literal $: a checkout whose path holds one sets no base directory
# (its objects are then cached under their absolute paths).
export CCACHE_BASEDIR := $(if $(findstring $$,$(CURDIR)),,$(CURDIR))
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Without a cache directory it can write (a read-only home) the compiles run
# without ccache instead of failing; a cache read through CCACHE_READONLY stays.
ifeq ($(CCACHE_READONLY),)
ifneq ($(shell d='$(subst ','\'',$(CCACHE_DIR))'; mkdir -p "$$d" 2>/dev/null && test -w "$$d" && echo y),y)
export CCACHE_DISABLE := 1
endif
endif
export CCACHE_NOHASHDIR := 1
# Precompiled headers stay cacheable.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# PyTorch's CPU build, where the configured package indexes do not hold it.
TORCH_CPU_INDEX ?= https://download.pytorch.org/whl/cpu
# The module with its C++ tests (ON) or alone (OFF; a plain `pip install .`).
BUILD_TESTS ?= ON
PIP_BUILD = $(PY) -m pip install --no-build-isolation --no-deps -v -C cmake.define.QN_BUILD_TESTS=$(BUILD_TESTS) \
	-C cmake.define.QN_OPENBLAS=$(QN_OPENBLAS) .

.PHONY: setup setup-test setup-bench build test test-fresh-machine test-avx512-emulated demo bench \
	wheel test-wheel sanitize tsan clean

setup: $(VENV)/.build-stamp
setup-test: $(VENV)/.test-stamp
setup-bench: $(VENV)/.bench-stamp

# The stamp holds the package list it installed: a changed list installs again.
APT_STAMP := .apt-stamp
ifneq ($(strip $(file <$(APT_STAMP))),$(strip $(APT_PACKAGES)))
$(APT_STAMP): apt-list-changed
apt-list-changed: ;
endif
$(APT_STAMP):
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "== apt: installing$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing || exit 1; \
	fi
	@echo "$(strip $(APT_PACKAGES))" > $@

# A venv whose pip does not run (an earlier attempt stopped half-way) is made again.
$(VENV)/.venv-stamp: $(APT_STAMP)
	@if ! $(PY) -m pip --version >/dev/null 2>&1; then \
	  echo "== making $(VENV)"; rm -rf $(VENV); python3 -m venv $(VENV) || exit 1; fi
	$(PY) -m pip install --upgrade pip
	@touch $@

$(VENV)/.build-stamp: requirements-build.txt $(VENV)/.venv-stamp
	$(PY) -m pip install -r requirements-build.txt
	@touch $@

# PyTorch's CPU build comes from the configured indexes where they hold it,
# else from PyTorch's own.
define pip_install_peers
	$(PY) -m pip install -r $(1) || $(PY) -m pip install --extra-index-url $(TORCH_CPU_INDEX) -r $(1)
endef

$(VENV)/.test-stamp: requirements-test.txt $(VENV)/.build-stamp
	$(call pip_install_peers,requirements-test.txt)
	@touch $@

$(VENV)/.bench-stamp: requirements-bench.txt $(VENV)/.build-stamp
	$(call pip_install_peers,requirements-bench.txt)
	@touch $@

# Builds into build/ with the compile's own progress lines (pip -v shows
# CMake's and Ninja's output), then installs the module into the venv.
build: setup
	@start=$$(date +%s); echo "== build (QN_BUILD_TESTS=$(BUILD_TESTS))"; \
	$(PIP_BUILD) || exit 1; echo "== build done in $$(( $$(date +%s) - start )) s"

test: setup-test build
	$(CTEST) --test-dir build --output-on-failure -j $(JOBS) --timeout 600
	$(PY) -m pytest -q tests/python

# A minimal Debian root (debootstrap) runs `make demo` and `make test` on a
# fresh clone, as root and as a sudo user (see tests/fresh-machine/run.sh).
test-fresh-machine:
	bash tests/fresh-machine/run.sh

# The self-contained wheel in dist/: built from build/ as it stands (no second
# compile: the same build directory and options), then `auditwheel repair`
# copies the shared libraries it loads into it (oneTBB, Highway, fmt and
# what they pull in) under the lowest manylinux tag this machine's libraries
# allow. With QN_OPENBLAS=scipy that includes scipy-openblas32's library,
# found in the venv (an installed module finds it in that package beside it;
# the wheel's copy makes the wheel need no other package at run time). Fails
# unless `auditwheel show` finds the wheel manylinux.
WHEEL_TESTS = $(or $(shell sed -n 's/^QN_BUILD_TESTS:BOOL=//p' build/CMakeCache.txt 2>/dev/null),OFF)
wheel: $(VENV)/.wheel-stamp
	rm -rf build/wheel-raw && mkdir -p dist
	$(PY) -m pip wheel --no-build-isolation --no-deps -v -w build/wheel-raw \
	  -C cmake.define.QN_BUILD_TESTS=$(WHEEL_TESTS) -C cmake.define.QN_OPENBLAS=$(QN_OPENBLAS) .
	rm -f dist/quenlith-*.whl
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH \
	LD_LIBRARY_PATH=$$($(PY) -c 'import scipy_openblas32 as s; print(s.get_lib_dir())' 2>/dev/null) \
	  $(PY) -m auditwheel repair -w dist build/wheel-raw/quenlith-*.whl
	$(PY) -m auditwheel show dist/quenlith-*.whl | tee build/wheel-show.txt
	@grep -q 'consistent with the following platform tag: *"manylinux_' <(tr -s ' \n' ' ' < build/wheel-show.txt)

$(VENV)/.wheel-stamp: requirements-wheel.txt $(VENV)/.build-stamp
	$(PY) -m pip install -r requirements-wheel.txt
	@touch $@

# The wheel installed into a fresh venv in a minimal Debian root that holds no
# build tool (see tests/fresh-machine/test_wheel.sh).
test-wheel:
	bash tests/fresh-machine/test_wheel.sh

demo: BUILD_TESTS = OFF
demo: build
	$(PY) examples/quickstart.py
	$(PY) examples/train_mlp.py

# The C++ tests on an emulated AVX-512 processor (see tests/avx512/run_emulated.sh).
test-avx512-emulated: build
	bash tests/avx512/run_emulated.sh

# Every benchmark, Python and C++, even when one fails (the exit status names
# the failed ones), then the summary of every figure against its aim
# (build/bench-summary.json and .png; a full run also keeps
# benchmarks/results/<processor>.json). QUENLITH_BENCH_QUICK=1 runs each in
# quick mode; ISA=avx2 (avx512, sse4, scalar) runs the C++ benchmarks' kernels
# on that vector level.
bench: setup-bench build
	$(PY) benchmarks/run_all.py $(if $(ISA),--isa=$(ISA))

# Sanitizer builds keep line tables only (-g1): enough for their stack traces,
# a fraction of the disk that full debug information takes. -Og compiles the
# instrumented code in about half the time -O1 takes (the SIMD kernels' files
# in 60 %), which is most of a sanitizer stage on a machine of two cores.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DQN_BUILD_PYTHON=OFF
# The venv's Python (it holds scipy-openblas32 and wgpu) and Ninja.
SETUP_FLAGS := -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DQN_OPENBLAS=$(QN_OPENBLAS)

# C++ libraries and their tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup-test
	$(CMAKE) -S . -B build-sanitize $(SANITIZE_FLAGS) $(SETUP_FLAGS) -DQN_SANITIZE=ON
	$(CMAKE) --build build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 900

# The libraries with process-wide shared state and their thread tests under
# ThreadSanitizer. TSAN_TESTS lists the test executables (under tests/cpp/)
# that run here; each runs whole, so its tests share one process. An entry
# "path:pattern" runs only the tests matching the GoogleTest filter (the rest
# of such an executable drives the oneTBB pool, whose uninstrumented internals
# ThreadSanitizer reports).
TSAN_TESTS := plugin/test_plugin telemetry/test_telemetry nn/test_nn:ZSpaceTrace*:OpMetaCapture*:DesireBridges*:DesirePipeline*:SpectralStage*:CoherenceSnapshots*:CoherenceTrace*:PsiRun*:PsiBus*:Losses.HyperbolicForward*:ZConvFused* \
  util/test_util:PoisonMutex* tensor/test_tensor:PoolChunks*:RowwiseParallel*:ElementwiseParallel*:MatmulRepeatability.Concurrent*:CpuSimd*:MatmulLhsTranspose.BlockGrid*:Backend.FirstNonFinite*:TransposeInto*
# Each filtered executable is built from the test files of its suites only:
# "nn/test_nn:A*:B.C*" gives -DQN_TEST_SUITES_nn=A|B.
empty :=
space := $(empty) $(empty)
tsan_suites = -DQN_TEST_SUITES_$(patsubst test_%,%,$(notdir $(1)))=$(subst $(space),|,$(foreach f,$(2),$(firstword $(subst ., ,$(subst *,,$(f))))))
TSAN_SUITES := $(foreach e,$(TSAN_TESTS),$(if $(findstring :,$(e)),"$(call tsan_suites,$(firstword $(subst :, ,$(e))),$(wordlist 2,99,$(subst :, ,$(e))))"))
tsan: setup-test
	$(CMAKE) -S . -B build-tsan $(SANITIZE_FLAGS) $(SETUP_FLAGS) -DQN_TSAN=ON $(TSAN_SUITES)
	$(CMAKE) --build build-tsan --target $(notdir $(foreach t,$(TSAN_TESTS),$(firstword $(subst :, ,$(t)))))
	@for e in $(TSAN_TESTS); do t=$${e%%:*}; f=$${e#$$t}; f=$${f#:}; echo "== tsan $$e"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/cpp/$$t --gtest_filter="$${f:-*}" \
	  || exit 1; done

clean:
	rm -rf build build-* dist .apt-stamp
