# The two commands of the README, and the few around them.
PRESETS ?= linux linux-asan linux-tsan win32
JOBS ?= $(shell nproc)

.PHONY: all setup build test demo bench fuzz clean $(addprefix test-,$(PRESETS)) $(addprefix build-,$(PRESETS))

all: build

setup:
	@./scripts/setup

build: setup $(addprefix build-,$(PRESETS))

$(addprefix build-,$(PRESETS)): build-%:
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)

$(addprefix test-,$(PRESETS)): test-%: build-%
	@ctest --preset $* -j $(JOBS)

# Set-up, builds of all four presets, all their tests.
test: setup
	@set -e; for p in $(PRESETS); do \
	  echo "== $$p"; \
	  $(MAKE) --no-print-directory test-$$p; \
	done

demo: setup
	@./scripts/demo

bench: setup build-linux
	@./bench/run

fuzz: setup build-linux-asan
	@./fuzz/run --long

clean:
	rm -rf build
