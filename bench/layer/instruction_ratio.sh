#!/bin/sh
# Instruction counts (valgrind's callgrind) of one pass of a stream-layer
# benchmark against its bare-library baseline. Unlike wall-clock figures,
# the counts do not move with the load of a shared machine.
#
#   bench/layer/instruction_ratio.sh [path/to/layer_streams_bench]
#
# One pass of BM_RawSnappy is 1 MiB compressed and uncompressed once; one
# call of BM_CompressStream with a single iteration runs 1 MiB through the
# layer twice (the timed pass and the checked one). Collection is toggled on
# the benchmark functions by their exact names, so that the lambdas inside
# them (which a wildcard would also match) do not toggle it off again.
set -eu
BENCH=${1:-build/release/bench/layer/layer_streams_bench}
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="*$1(benchmark::State&)" "$BENCH" \
    --benchmark_filter="^$1\$" --benchmark_min_time=0.000001 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}
RAW=$(count BM_RawSnappy)
LAYER=$(count BM_CompressStream)
echo "raw snappy, 1 MiB:        $RAW instructions"
echo "compression layer, 1 MiB: $((LAYER / 2)) instructions (two passes: $LAYER)"
echo "layer/raw instructions: $(echo "$LAYER / 2 / $RAW" | bc -l | cut -c1-5)"
echo "throughput equivalent (raw/layer): $(echo "$RAW * 2 / $LAYER" | bc -l | cut -c1-5)"
