orb_test(http_test SOURCES http_test.cpp DEPS orb_core orb_net LABELS unit)
orb_test(http_proxy_interop_test SOURCES http_proxy_interop_test.cpp DEPS orb_core orb_net LABELS interop)
