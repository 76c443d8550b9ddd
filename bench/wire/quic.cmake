# One-stream bulk throughput: QUIC against TCP on loopback.
if(TARGET orb_net)
  orb_bench(wire_quic_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_bench.cpp DEPS orb_wire orb_net)
endif()
