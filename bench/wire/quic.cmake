# One-stream bulk throughput: QUIC against TCP on loopback, and against
# quic-go's echo.
if(TARGET orb_net)
  orb_bench(wire_quic_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_bench.cpp DEPS orb_wire orb_net)
  # The Go peer's sources, for the comparison against quic-go.
  target_compile_definitions(wire_quic_bench PRIVATE ORB_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
