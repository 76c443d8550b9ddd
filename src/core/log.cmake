target_sources(orb_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
