# The two commands of the README, and the few around them.
PRESETS ?= linux linux-asan linux-tsan win32 win64
JOBS ?= $(shell nproc)

.PHONY: all setup build test dist demo bench fuzz clean $(addprefix test-,$(PRESETS)) $(addprefix build-,$(PRESETS))

all: build

setup:
	@./scripts/setup

build: $(addprefix build-,$(PRESETS))

# Every build waits for the set-up (make -j would otherwise start compiling
# beside an apt-get still installing the compilers).
$(addprefix build-,$(PRESETS)): build-%: setup
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)

$(addprefix test-,$(PRESETS)): test-%: build-%
	@ctest --preset $* -j $(JOBS)

# Set-up, builds of all five presets, all their tests.
# Every preset runs even when an earlier one fails; the result names them.
# Each preset's output is kept in build/logs; when any failed, the last lines
# say which cases and why (scripts/failures).
test: setup
	@mkdir -p build/logs; failed=""; for p in $(PRESETS); do \
	  echo "== $$p"; \
	  { $(MAKE) --no-print-directory test-$$p; echo $$? >build/logs/$$p.rc; } 2>&1 | tee build/logs/$$p.log; \
	  [ "$$(cat build/logs/$$p.rc)" = 0 ] || failed="$$failed $$p"; \
	done; \
	if [ -n "$$failed" ]; then ./scripts/failures $$failed; echo "== failed:$$failed"; exit 1; fi; \
	echo "== all presets passed"

# Release archives of the linux, win32 and win64 builds, with SHA256SUMS,
# in build/dist.
dist: setup
	@JOBS=$(JOBS) ./scripts/dist

demo: setup
	@./scripts/demo

bench: setup build-linux
	@./bench/run

fuzz: setup build-linux-asan
	@./fuzz/run --long

clean:
	rm -rf build
