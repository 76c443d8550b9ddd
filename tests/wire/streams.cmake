# Stream layers, connection plumbing, DNS override and TLS setup.
orb_test(wire_streams_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/plumbing_test.cpp
  DEPS orb_wire LABELS unit)
orb_test(wire_streams_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_interop_test.cpp
  DEPS orb_wire LABELS interop TIMEOUT 240)
orb_test(wire_tls_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_config_test.cpp
  DEPS orb_wire LABELS unit)
orb_test(wire_dns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_test.cpp
  DEPS orb_wire LABELS unit)
# So the interop test also finds its peers when run outside ctest.
target_compile_definitions(wire_streams_interop_test PRIVATE
  ORB_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORB_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
orb_test(wire_streams_alloc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_alloc_test.cpp
  DEPS orb_wire LABELS unit)
if(TARGET orb_net)
  orb_test(wire_http_middleware_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_middleware_test.cpp
    DEPS orb_wire orb_net ZLIB::ZLIB LABELS unit)
  orb_test(wire_http_middleware_interop_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_middleware_interop_test.cpp
    DEPS orb_wire orb_net ZLIB::ZLIB LABELS interop)
endif()
