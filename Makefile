# make          builds KyvInst.exe and the tests (installing what is missing first)
# make test     builds and runs the tests: under 32-bit Wine where this machine runs 32-bit code,
#               else as an x86_64 build under 64-bit Wine (ARCH=x86_64 forces that lane)
# make demo     builds what is missing and runs a silent install against the local demo server
# make fuzz     runs every fuzz target of the host build for FUZZ_SECONDS (by hand, not CI)
BUILD     ?= build
ARCH      ?= auto
GENERATOR ?= Ninja
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps build test demo fuzz host-test clean

all: build

deps:
	@bash tools/deps.sh $(ARCH)

build: deps
	@bash tools/cmake-build.sh $(CURDIR) $(BUILD) i686 "$(GENERATOR)" "$(CMAKE_ARGS)"

test: build
	@bash tools/test.sh $(CURDIR) $(BUILD) $(ARCH) "$(GENERATOR)" "$(CMAKE_ARGS)"

demo: build
	@bash tools/demo/run-demo.sh "$$(bash tools/lane-build.sh $(CURDIR) $(BUILD) $(ARCH) "$(GENERATOR)" "$(CMAKE_ARGS)" | tail -n 1)" $(DEMO_SCENARIO)

host-test: deps
	@bash tools/host-test.sh $(CURDIR)/$(BUILD)

fuzz: deps
	@bash tools/fuzz.sh $(CURDIR)/$(BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-x86_64
