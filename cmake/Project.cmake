# Build helpers shared by every folder.

if(ORV_SANITIZE)
  string(REPLACE "," ";" _orv_sans "${ORV_SANITIZE}")
  set(_orv_san_flags "-fsanitize=${ORV_SANITIZE}" -fno-omit-frame-pointer)
  if("undefined" IN_LIST _orv_sans)
    list(APPEND _orv_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_orv_san_flags})
  add_link_options(${_orv_san_flags})
endif()

# A fuzzer learns only from the code that reports coverage to it: every object of a fuzzing build
# is instrumented, not just the fuzzer's own entry point.
if(ORV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# The lock annotations of orvane/util/base/mutex.hpp are checked wherever clang builds.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

# Start-up is mostly the dynamic loader's work, so executables are linked for a light load:
# relative relocations packed (DT_RELR: the table of a PIE shrinks to a sixth), no library
# recorded that nothing uses, and an optimised symbol table.
include(CheckLinkerFlag)
foreach(_orv_flag -Wl,-O1 -Wl,--as-needed -Wl,-z,pack-relative-relocs)
  string(MAKE_C_IDENTIFIER "ORV_LD${_orv_flag}" _orv_var)
  check_linker_flag(CXX "${_orv_flag}" ${_orv_var})
  if(${_orv_var})
    add_link_options(${_orv_flag})
  endif()
endforeach()
# A test is linked at every build and started a few times: GNU gold links one in less than half of
# ld's time. It knows no packed relocations, which only a quick start needs (orv_add_test).
check_linker_flag(CXX -fuse-ld=gold ORV_LD_GOLD)

# SQLite is linked statically: the archive is the sidecar's own file, never data from the
# network, so the library needs no security updates of the system's between releases, and one
# shared library fewer is loaded at every start. Libraries that parse what peers and servers
# send (OpenSSL, protobuf, zlib) stay shared, so that the system's fixes reach the sidecar.
if(NOT ORV_SANITIZE AND NOT DEFINED SQLite3_LIBRARY)
  find_library(SQLite3_LIBRARY NAMES libsqlite3.a sqlite3)
endif()

# The include root is the source tree, so every header is included by its full package path
# ("orvane/util/base/error.hpp").
set(ORV_INCLUDE_ROOT ${PROJECT_SOURCE_DIR})

macro(orv_add_subdirectory_if_present dir)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# orv_add_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(orv_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${ORV_INCLUDE_ROOT} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# Test code (the tests and the test service) is compiled for a quick build, not for speed: in an
# optimised build the code under test keeps the build type's level, the code that drives it gets
# -O1, which halves its compile time and still runs the end-to-end transfers briskly.
set(ORV_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
# clang stamps a precompiled header with its build time, so the compiler cache would see a new
# header, and miss every test, in each fresh build directory.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ORV_TEST_COMPILE_OPTIONS "SHELL:-Xclang -fno-pch-timestamp")
endif()

# Every test includes GoogleTest and most include the message schema, whose headers cost more to
# parse than the test itself; they are compiled once into a precompiled header that each test
# executable reuses (orv_add_test). Made before the first test; the schema target may come later.
function(orv_add_test_pch)
  set(src ${PROJECT_BINARY_DIR}/orv_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled header of the tests is built with this file.\n")
  add_library(orv_test_pch OBJECT ${src})
  target_include_directories(orv_test_pch PRIVATE ${ORV_INCLUDE_ROOT} ${PROJECT_BINARY_DIR})
  target_link_libraries(orv_test_pch PRIVATE orvane_proto GTest::gmock GTest::gtest)
  target_compile_options(orv_test_pch PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  # Every test's cache key holds the precompiled header's bytes. Named by its include path, the
  # schema leaves no checkout path in GCC's header, so a fresh clone anywhere hits the cache. Clang's
  # header records its inputs' absolute paths and is refused in another checkout: its key keeps them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(schema <orvane/proto/WAWebProtobufsE2E.pb.h>)
  else()
    set(schema "${PROJECT_BINARY_DIR}/orvane/proto/WAWebProtobufsE2E.pb.h")
  endif()
  target_precompile_headers(orv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h> ${schema})
endfunction()

# orv_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST s] [SHARDS n])
# One GoogleTest executable, registered as one CTest test. Label "threads" puts it in the
# ThreadSanitizer run too; label "slow" marks tests the quick loop may skip. COST, the seconds a
# long test takes, lets a fresh build directory (no timings of its own yet) start the longest tests
# first instead of leaving one of them to run alone at the end. SHARDS splits a long executable's
# cases among n CTest tests NAME_0... (GoogleTest's sharding: each case runs once, in one of them)
# that run side by side, so that under a sanitizer it no longer sets a stage's time alone.
function(orv_add_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;COST;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${ORV_INCLUDE_ROOT} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM orv_test_pch)
  if(ORV_LD_GOLD)
    get_target_property(link_opts ${name} LINK_OPTIONS)
    if(NOT link_opts)
      set(link_opts "")
    endif()
    list(REMOVE_ITEM link_opts -Wl,-z,pack-relative-relocs)
    list(APPEND link_opts -fuse-ld=gold)
    set_target_properties(${name} PROPERTIES LINK_OPTIONS "${link_opts}")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "TZ=America/Sao_Paulo")
    set(tests ${name})
  else()
    set(tests "")
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name})
      set_tests_properties(${name}_${i} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT
                           "TZ=America/Sao_Paulo;GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}_${i})
    endforeach()
    if(A_COST)
      math(EXPR A_COST "(${A_COST} + ${A_SHARDS} - 1) / ${A_SHARDS}")
    endif()
  endif()
  if(A_COST)
    set_tests_properties(${tests} PROPERTIES COST ${A_COST})
  endif()
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
    if("threads" IN_LIST A_LABELS)
      set_property(GLOBAL APPEND PROPERTY ORV_THREAD_TESTS ${name})
    endif()
  endif()
endfunction()

# orv_add_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program (built, never run by CTest).
function(orv_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${ORV_INCLUDE_ROOT} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# orv_add_fuzzer(NAME SOURCES ... [LIBS ...]): a libFuzzer target (ORV_FUZZ builds only).
function(orv_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${ORV_INCLUDE_ROOT} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# A target that builds every test labelled "threads" (the ThreadSanitizer run builds only these).
function(orv_finish_test_groups)
  get_property(tests GLOBAL PROPERTY ORV_THREAD_TESTS)
  if(tests)
    add_custom_target(thread_tests DEPENDS ${tests})
  else()
    add_custom_target(thread_tests)
  endif()
endfunction()
