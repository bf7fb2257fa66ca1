# The project's commands. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)
GEN  := -G Ninja
B    := build

.PHONY: all deps build linux asan tsan windows thread-safety run test \
        bench fuzz demo soak clean

all: build

deps:
	@./scripts/deps

build linux: deps
	cmake -S . -B $(B)/linux $(GEN) -DCASTREL_E2E=ON -DCASTREL_BENCH=ON >/dev/null
	cmake --build $(B)/linux -j $(JOBS)

asan: deps
	cmake -S . -B $(B)/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" >/dev/null
	cmake --build $(B)/asan -j $(JOBS) --target unit_tests process_tests fake_child varoke-castrel fuzz_replays

tsan: deps
	cmake -S . -B $(B)/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" >/dev/null
	cmake --build $(B)/tsan -j $(JOBS) --target unit_tests process_tests fake_child varoke-castrel fuzz_replays

windows: deps
	cmake -S . -B $(B)/windows $(GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
	cmake --build $(B)/windows -j $(JOBS)
	@./scripts/ffmpeg-windows $(JOBS) >/dev/null
	@./scripts/dist-windows $(B)/windows

# The program's own code under clang's thread-safety analysis; builds only.
thread-safety: deps
	CXX=clang++ cmake -S . -B $(B)/clang $(GEN) -DCASTREL_THREAD_SAFETY=ON >/dev/null
	cmake --build $(B)/clang -j $(JOBS) --target castrel_core varoke-castrel unit_tests

run: build
	$(B)/linux/varoke-castrel $(ARGS)

test: build asan tsan windows thread-safety
	./scripts/test-all

bench: build
	./scripts/bench

fuzz: deps
	CXX=clang++ cmake -S . -B $(B)/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTREL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(B)/fuzz -j $(JOBS)
	./scripts/fuzz $(B)/fuzz

demo: build
	./scripts/demo

soak: build
	./scripts/soak

clean:
	rm -rf $(B) dist
