#!/usr/bin/env bash
# Builds the benchmark in Release and runs it at full size (1,000 to 100,000
# parts, a 256 MiB part, a 1 GiB part; for opcdir 10,000 small parts, a 500 MB
# and a 125 MB part): several minutes and about 3 GB of scratch space, all
# removed afterwards. Extra arguments go to opc_bench,
# e.g. --size=small, --dir=FOLDER or --benchmark_filter=REGEX. Then the merge
# corpus (bench/merge_corpus.py), which fails the run where its goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target opc_bench
build-bench/bench/opc_bench --size=full "$@"
# The merge driver over a corpus of edits it makes, read back by what each document means.
/usr/bin/python3 bench/merge_corpus.py build-bench/tools/opcdir
