# make        builds KyvInst.exe and the tests (installing what is missing first)
# make test   builds and runs the tests under Wine
# make demo   builds what is missing and runs a silent install against the local demo server
# make host-test  builds the parsers natively with sanitizers and replays the fuzz corpora
# make fuzz       fuzzes every parser for FUZZ_SECONDS (by hand, not in CI)
BUILD     ?= build
GENERATOR ?= Ninja
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo host-test fuzz clean

all: build

deps:
	@bash tools/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i686-mingw.cmake \
	  -DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/tools/wine-run.sh $(CMAKE_ARGS) >/dev/null

configure: $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -- -j$$(nproc)

$(BUILD)/wineprefix/.kyv-ready:
	@bash tools/wine-prefix.sh $(CURDIR)/$(BUILD)

test: build $(BUILD)/wineprefix/.kyv-ready
	@xvfb-run -a -s "-screen 0 1024x768x24" bash tools/run-tests.sh $(CURDIR)/$(BUILD)

demo: build
	@bash tools/demo/run-demo.sh $(CURDIR)/$(BUILD) $(DEMO_SCENARIO)

host-test:
	@bash tools/host-test.sh $(CURDIR)/$(BUILD)

fuzz:
	@bash tools/fuzz.sh $(CURDIR)/$(BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
