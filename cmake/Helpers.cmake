# orb_library(NAME <target> SOURCES ... DEPS ...)
function(orb_target_defaults target)
  target_compile_options(${target} PRIVATE ${ORB_WARNINGS})
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_REGEX=1)
endfunction()

# Every module under src/<module> gets an include root of its own, holding
# only "<module>/..." (a link to its folder). A target sees the roots of the
# libraries it links and nothing else, so including a header of a module
# that is not a declared dependency fails the build.
function(orb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "/")
    set(root ${CMAKE_BINARY_DIR}/include/${rel})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
    target_include_directories(${name} PUBLIC ${root})
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  orb_target_defaults(${name})
endfunction()

function(orb_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  orb_target_defaults(${name})
endfunction()

# orb_test(NAME <name> SOURCES ... DEPS ... LABELS unit|interop|e2e [slow] [TIMEOUT s])
function(orb_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main orb_test_crash_trace)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # So a test finds its data and peers when run outside ctest too.
  target_compile_definitions(${name} PRIVATE
    ORB_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORB_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  orb_target_defaults(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ORB_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORB_BINARY_DIR=${CMAKE_BINARY_DIR};${A_ENV}")
endfunction()

function(orb_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  # Helpers every benchmark may share (common/), beside its own folder's.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  orb_target_defaults(${name})
endfunction()
