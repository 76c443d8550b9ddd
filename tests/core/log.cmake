orb_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp DEPS orb_core PkgConfig::RE2 LABELS unit)
