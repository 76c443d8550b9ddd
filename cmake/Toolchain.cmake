# Compiler cache: a clean clone in another folder reuses the cache because
# paths are rewritten relative to the source tree.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Warnings are errors on our own code only (applied per target in orb_target_defaults).
set(ORB_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Relative source paths in __FILE__ so log lines show "[dir/file:line]"
# and ccache hits do not depend on the checkout folder.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
