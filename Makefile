# The README's commands, wrapped around CMake.
#   make demo   install what is missing, build, mill the bundled board into build/board (kel board:
#               both jobs, their previews and one report), then convert its path with tolvar
#   make test   check the layout, build and run the suite plainly and under ASan/UBSan (fuzz
#               corpora replayed in both)
#   make format lay the sources out with clang-format
#   make bench  build with optimisation and run the benchmarks
#   make fuzz   run every fuzz target at once for MINUTES (default 1), merging new inputs into
#               its corpus afterwards
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# make fuzz MINUTES=N runs every fuzz target at once for N minutes (FUZZ_SECONDS counts in seconds),
# then merges into each corpus the new inputs that reach code it did not (edges, not hit counts, so
# the corpora stay small); FUZZ_THREADS is the threads each target's operations use.
MINUTES ?= 1
FUZZ_SECONDS ?= $(shell echo $$(( $(MINUTES) * 60 )))
FUZZ_THREADS ?= 2
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=float-cast-overflow -fno-omit-frame-pointer

.PHONY: deps deps-bench demo build test test-plain test-sanitize format format-check bench fuzz install clean

deps:
	@scripts/install-deps

# The benchmarks also need OpenCV, their point of comparison.
deps-bench:
	@scripts/install-deps --bench

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF -DKEL_BENCH=OFF >/dev/null
	cmake --build build/release -j $(JOBS)

# The whole board first, as a board maker runs it, then tolvar's own conversion.
demo: build
	./build/release/kel board examples/board.png examples/interior.png build/board --origin 1,1
	@echo "demo: previews in build/board/traces.png and build/board/cutout.png"
	./build/release/tolvar examples/board.path build/board.rml
	@echo "demo: RML written to build/board.rml"

test: deps format-check test-plain test-sanitize

# Sources stay as clang-format lays them out (.clang-format).
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

test-plain:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WERROR=ON -DKEL_BENCH=OFF >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKEL_WERROR=ON -DKEL_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE) -O1" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: deps-bench
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF -DKEL_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	bench/run build/bench

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WERROR=OFF \
	  -DKEL_TESTS=OFF -DKEL_BENCH=OFF -DKEL_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(SANITIZE) -g" >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	@rm -rf build/fuzz/logs build/fuzz/new; mkdir -p build/fuzz/logs build/fuzz/crashes
	@echo "fuzz: every target for $(FUZZ_SECONDS) s at once, logs in build/fuzz/logs"
	@export KEL_THREADS=$(FUZZ_THREADS) LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp; \
	pids=; for t in build/fuzz/fuzz/fuzz_*; do \
	  name=$$(basename $$t); mkdir -p build/fuzz/new/$$name; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
	    -artifact_prefix=build/fuzz/crashes/$$name- build/fuzz/new/$$name fuzz/corpus/$$name \
	    >build/fuzz/logs/$$name.log 2>&1 & pids="$$pids $$!:$$name"; \
	done; \
	failed=; for p in $$pids; do wait $${p%%:*} || failed="$$failed $${p#*:}"; done; \
	for t in build/fuzz/fuzz/fuzz_*; do \
	  name=$$(basename $$t); \
	  $$t -merge=1 -use_counters=0 fuzz/corpus/$$name build/fuzz/new/$$name >>build/fuzz/logs/$$name.log 2>&1 \
	    || failed="$$failed $$name-merge"; \
	  echo "fuzz: $$name: $$(grep -a -m1 'DONE\|ERROR' build/fuzz/logs/$$name.log | cut -c1-100), corpus $$(ls fuzz/corpus/$$name | wc -l)"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: failed:$$failed (inputs in build/fuzz/crashes)"; exit 1; fi

install: build
	cmake --install build/release

clean:
	rm -rf build
