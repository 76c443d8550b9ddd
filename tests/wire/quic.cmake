# QUIC transport: our client and listener against each other and against
# the quic-go library as the independent peer.
if(TARGET orb_net)
  orb_test(wire_quic_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_test.cpp
    DEPS orb_wire orb_net LABELS unit)
  orb_test(wire_quic_interop_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_interop_test.cpp
    DEPS orb_wire orb_net LABELS interop TIMEOUT 240)
  # So the interop test finds its peer when run outside ctest too.
  target_compile_definitions(wire_quic_interop_test PRIVATE
    ORB_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORB_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()
