# Helpers shared by every folder.
#
# bt_library(<target> [PUBLIC <deps...>] [PRIVATE <deps...>] [PRIVATE_HEADERS <folders...>])
#   One library for the calling folder: every .cpp/.c under it except tests (*_test.cpp).
#   include/ is the public include folder when it exists. With PRIVATE_HEADERS the library
#   and its tests name their private headers from the layer ("rtc/src/…"), see
#   bt_private_root; without it the calling folder itself is the private include folder.
#
# bt_private_root(<out> <layer> <folders...>)
#   The include folder from which "<layer>/<folder>/…" names the layer's own private
#   <folder>/ and nothing else: a folder in the build tree holding one link per private
#   folder. Unlike the project's top folder on the include path, it reaches neither another
#   layer's sources nor the application's src/.
#
# bt_tests(<target> [DEPS <deps...>])
#   One test program per *_test.cpp under the calling folder, linked with <target>.
#   The CTest label comes from the file name:
#     *_e2e_test.cpp -> e2e, *_interop_test.cpp -> interop,
#     *_integration_test.cpp -> integration, any other *_test.cpp -> unit.

# Warnings are errors in the project's own presets and CI (BRIGHTTARN_WERROR=ON there); a plain
# configure, as a packager or a newer compiler does it, only reports them.
option(BRIGHTTARN_WERROR "Treat compiler warnings as errors" OFF)
set(BT_WARNINGS -Wall -Wextra)
if(BRIGHTTARN_WERROR)
  list(APPEND BT_WARNINGS -Werror)
endif()
# GCC 12 at -O3 (Release) reports impossible overlaps inside libstdc++'s inlined
# `"literal" + std::string` wherever that pattern is used: a known false positive of
# that compiler's -Wrestrict, fixed in GCC 13. -O2 builds (the presets) keep the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND BT_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
endif()

# The labels whose test programs are built, and programs built whatever their label. The
# sanitizer preset builds only the programs it runs.
set(BRIGHTTARN_TEST_LABELS "unit;integration;interop;e2e" CACHE STRING
    "Labels (unit, integration, interop, e2e) whose test programs are built")
set(BRIGHTTARN_TESTS_ALSO "" CACHE STRING "Test programs built whatever their label")

# The project's libraries as shared objects: every test program then holds only its own
# code, not a copy of the whole engine, which keeps a full build's disk and link time
# small. The shipped program (a plain configure, the release preset) links them statically.
# The test programs reuse one precompiled header (tests/support): a build of the suite then
# parses gtest and the JSON library once rather than once per program. (The libraries
# have none: GCC 12 loses the system-header mark of what comes from a precompiled header
# and reports its false positives inside libstdc++ as errors of the project's code.)
option(BRIGHTTARN_PCH "Precompile the headers the test programs share" ON)

option(BRIGHTTARN_SHARED "Build the project's libraries as shared objects" OFF)

function(bt_private_root out layer)
  set(root "${PROJECT_BINARY_DIR}/private/${layer}")
  foreach(folder IN LISTS ARGN)
    set(link "${root}/${layer}/${folder}")
    set(target "${PROJECT_SOURCE_DIR}/${layer}/${folder}")
    set(now "")
    if(IS_SYMLINK "${link}")
      file(READ_SYMLINK "${link}" now)
    endif()
    if(NOT now STREQUAL target)  # missing, or left from a tree in another place
      file(MAKE_DIRECTORY "${root}/${layer}")
      file(REMOVE "${link}")
      file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
    endif()
  endforeach()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

function(bt_library target)
  cmake_parse_arguments(A "" "" "PUBLIC;PRIVATE;EXCLUDE_REGEX;PRIVATE_HEADERS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(rx IN LISTS A_EXCLUDE_REGEX)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(BRIGHTTARN_SHARED)
    add_library(${target} SHARED ${srcs})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  if(A_PRIVATE_HEADERS)
    file(RELATIVE_PATH layer "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    bt_private_root(private "${layer}" ${A_PRIVATE_HEADERS})
  else()
    set(private "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  target_include_directories(${target} PRIVATE "${private}")
  set_target_properties(${target} PROPERTIES BT_PRIVATE_INCLUDE "${private}")
  target_compile_options(${target} PRIVATE ${BT_WARNINGS})
  target_link_libraries(${target} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(bt_tests target)
  if(NOT BRIGHTTARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  # The tests see the private headers as their library does.
  get_target_property(private ${target} BT_PRIVATE_INCLUDE)
  if(NOT private)
    set(private "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(stem "${src}" NAME_WE)
    get_filename_component(dir "${src}" DIRECTORY)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    # The program is named after the file's path, so equal names in two folders do not clash.
    string(REPLACE "/" "_" prefix "${rel}")
    string(REPLACE "_src_" "_" prefix "${prefix}")
    string(REGEX REPLACE "_src$" "" prefix "${prefix}")
    set(exe "${prefix}_${stem}")
    if(stem MATCHES "_e2e_test$")
      set(label e2e)
      set(timeout 600)
    elseif(stem MATCHES "_interop_test$")
      set(label interop)
      set(timeout 600)
    elseif(stem MATCHES "_integration_test$")
      set(label integration)
      set(timeout 300)
    else()
      set(label unit)
      set(timeout 120)
    endif()
    if(NOT label IN_LIST BRIGHTTARN_TEST_LABELS AND NOT exe IN_LIST BRIGHTTARN_TESTS_ALSO)
      continue()
    endif()
    add_executable(${exe} "${src}")
    target_compile_options(${exe} PRIVATE ${BT_WARNINGS})
    target_include_directories(${exe} PRIVATE "${private}")
    target_link_libraries(${exe} PRIVATE ${target} ${A_DEPS} bt_testsupport GTest::gtest GTest::gmock bt_test_main)
    if(BRIGHTTARN_PCH)
      target_precompile_headers(${exe} REUSE_FROM bt_test_main)
      # GCC 12 loses the system-header mark of what comes from a precompiled header, so its
      # known false positives inside libstdc++'s inlined `"literal" + std::string` reach
      # the test's own code as an error. Fixed in GCC 13; the libraries keep the check.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${exe} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
      endif()
    endif()
    add_test(NAME ${exe} COMMAND ${exe} --gtest_color=no)
    # A program whose tests passed but some skipped exits 77 (tests/support/main): CTest
    # then counts it as skipped, and scripts/test lists it with the reason it gave.
    set_tests_properties(${exe} PROPERTIES LABELS ${label} TIMEOUT ${timeout} SKIP_RETURN_CODE 77
                         ENVIRONMENT "BT_SOURCE_DIR=${PROJECT_SOURCE_DIR};BT_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
