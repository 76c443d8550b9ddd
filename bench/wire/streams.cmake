orb_bench(wire_streams_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_bench.cpp DEPS orb_wire)
