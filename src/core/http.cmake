target_sources(orb_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/http.cpp)
target_link_libraries(orb_core PUBLIC CURL::libcurl Boost::url)
