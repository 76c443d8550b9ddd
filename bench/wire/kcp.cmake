orb_bench(wire_kcp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kcp_bench.cpp DEPS orb_wire)
