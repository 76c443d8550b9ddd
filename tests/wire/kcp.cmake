# KCP sessions: engine, FEC, sessions between our own endpoints, and the Go
# library as the independent peer.
orb_test(wire_kcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kcp_test.cpp
  DEPS orb_wire LABELS unit)
orb_test(wire_kcp_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kcp_interop_test.cpp
  DEPS orb_wire LABELS interop TIMEOUT 300)
# So the tests find their data and peer when run outside ctest too.
foreach(t wire_kcp_test wire_kcp_interop_test)
  target_compile_definitions(${t} PRIVATE
    ORB_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORB_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
endforeach()
orb_test(wire_kcp_alloc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kcp_alloc_test.cpp
  DEPS orb_wire LABELS unit)
