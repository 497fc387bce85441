# Entry points. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# clang 19 for every build: GCC 12 miscompiles some coroutine temporaries.
CMAKE_COMMON = -G Ninja -DTALLOWMERE_WERROR=ON -DCMAKE_CXX_COMPILER=clang++-19

.PHONY: install run test bench fuzz clean

install:
	@bash scripts/install.sh

$(BUILD_DIR)/release/build.ninja:
	cmake -S . -B $(BUILD_DIR)/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release

# Where `make run` keeps its state: the built-in defaults are Windows paths, so
# the vault (with its key file beside it) and the watched folder go under
# data/, and models are looked up under models/ in this clone.
DB_PATH ?= data/rag_vault.db
STORAGE_DIR ?= data/storage
MODELS_DIR ?= models

# Only the server: the tests and benchmarks are `make test`'s and `make bench`'s.
run: install $(BUILD_DIR)/release/build.ninja
	cmake --build $(BUILD_DIR)/release -j $(JOBS) --target tallowmere_engine
	@mkdir -p $(dir $(DB_PATH))
	exec $(BUILD_DIR)/release/tallowmere_engine --db-path $(DB_PATH) \
	  --storage-dir $(STORAGE_DIR) --models-dir $(MODELS_DIR) $(ARGS)

test: install
	cmake -S . -B $(BUILD_DIR)/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR)/test -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/test -j $(JOBS) --output-on-failure

bench: install
	cmake -S . -B $(BUILD_DIR)/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
	cmake --build $(BUILD_DIR)/bench -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/bench/*_bench; do echo "== $$b"; $$b; done

fuzz: install
	cmake -S . -B $(BUILD_DIR)/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTALLOWMERE_FUZZ=ON -DTALLOWMERE_SANITIZE=address
	cmake --build $(BUILD_DIR)/fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
