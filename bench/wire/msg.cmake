orb_bench(wire_msg_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_bench.cpp DEPS orb_wire)
