orb_test(http_test SOURCES http_test.cpp DEPS orb_core orb_net LABELS unit)
