# The README's commands, wrapped around CMake.
#   make demo   install what is missing, build, mill the bundled board into build/board (kel board:
#               both jobs, their previews and one report), then convert its path with tolvar
#   make test   check the layout, build and run the suite plainly and under ASan/UBSan (fuzz
#               corpora replayed in both)
#   make format lay the sources out with clang-format
#   make bench  build with optimisation and run the benchmarks
#   make fuzz   run every fuzz target for FUZZ_SECONDS and merge new inputs into its corpus
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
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
	./build/release/kel board examples/board.png examples/interior.png build/board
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
	  -DKEL_TESTS=OFF -DKEL_BENCH=OFF -DKEL_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -g" >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	@for t in build/fuzz/fuzz/fuzz_*; do \
	  name=$$(basename $$t); mkdir -p build/fuzz/new/$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 build/fuzz/new/$$name fuzz/corpus/$$name || exit 1; \
	  $$t -merge=1 fuzz/corpus/$$name build/fuzz/new/$$name || exit 1; \
	done

install: build
	cmake --install build/release

clean:
	rm -rf build
