# Control messages, framing, dispatcher, message transporter, authentication.
orb_test(wire_msg_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/msg_dispatcher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/msg_transporter_test.cpp
  DEPS orb_wire LABELS unit)
orb_test(wire_msg_auth_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_auth_test.cpp
  DEPS orb_wire orb_net LABELS unit)
orb_test(wire_msg_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_interop_test.cpp
  DEPS orb_wire LABELS interop TIMEOUT 240)
# So the tests find their data and peer when run outside ctest too.
foreach(t wire_msg_test wire_msg_interop_test)
  target_compile_definitions(${t} PRIVATE
    ORB_MSG_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORB_MSG_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
endforeach()
