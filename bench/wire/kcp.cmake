orb_bench(wire_kcp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kcp_bench.cpp DEPS orb_wire)
# The benchmark builds the Go peer from the test sources.
target_compile_definitions(wire_kcp_bench PRIVATE
  ORB_KCP_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORB_KCP_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
