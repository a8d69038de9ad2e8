# corvane_component(<dir> [DEPENDS <targets>...] [PRIVATE_DEPENDS <targets>...])
#   Builds <dir>/src/*.cpp into the library corvane_<dir> (dashes become
#   underscores), aliased corvane::<dir>, with <dir>/include public.
# corvane_component_tests(<dir> [DEPENDS <targets>...])
#   Builds <dir>/tests/*.cpp into one GoogleTest program registered with ctest.
set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Cold builds: each target compiles its sources in batches (one compiler run parses
# the shared headers once and emits each inline function once per batch), and every
# library and test program reuses one precompiled header of the heavy third-party
# headers (cmake/pch/). Turn either off to check, say, that each file includes what
# it uses.
option(CORVANE_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(CORVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources in one batch of a batched build")
option(CORVANE_PRECOMPILED_HEADERS "Precompile the heavy third-party headers once" ON)

if(CORVANE_PRECOMPILED_HEADERS)
  find_package(spdlog REQUIRED CONFIG)
  # A precompiled header serves only compilations with the same macros: every user
  # gets the logger's configuration macros, whether it logs or not.
  set(CORVANE_PCH_DEFINITIONS $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
  set(pch_source "${CMAKE_BINARY_DIR}/corvane_pch.cpp")
  if(NOT EXISTS "${pch_source}")
    file(WRITE "${pch_source}" "")
  endif()
  # corvane_pch holds the libraries' precompiled header, corvane_test_pch the test
  # programs'; neither builds anything else.
  add_library(corvane_pch OBJECT "${pch_source}")
  target_link_libraries(corvane_pch PRIVATE Boost::headers)
  target_compile_definitions(corvane_pch PRIVATE ${CORVANE_PCH_DEFINITIONS})
  target_compile_options(corvane_pch PRIVATE ${CORVANE_WARNINGS})
  target_precompile_headers(corvane_pch PRIVATE "${CMAKE_SOURCE_DIR}/cmake/pch/common.hpp")
  if(CORVANE_BUILD_TESTS)
    add_library(corvane_test_pch OBJECT "${pch_source}")
    target_link_libraries(corvane_test_pch PRIVATE Boost::headers GTest::gtest GTest::gmock)
    target_compile_definitions(corvane_test_pch PRIVATE ${CORVANE_PCH_DEFINITIONS})
    target_compile_options(corvane_test_pch PRIVATE ${CORVANE_WARNINGS})
    target_precompile_headers(corvane_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/cmake/pch/tests.hpp")
  endif()
endif()

# corvane_build_faster(<target> [TESTS])
#   Batches the target's sources and has it reuse the precompiled header of the
#   libraries, or with TESTS the test programs'.
function(corvane_build_faster target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(CORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
    # In a batch every source but the first is an included file, which the compiler
    # holds to the rules of headers: a coroutine's frame or a class that uses a type
    # of the file's anonymous namespace would be reported as if a header did so.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(CORVANE_PRECOMPILED_HEADERS)
    set(pch corvane_pch)
    if(ARG_TESTS)
      set(pch corvane_test_pch)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_definitions(${target} PRIVATE ${CORVANE_PCH_DEFINITIONS})
    target_link_libraries(${target} PRIVATE Boost::headers)
  endif()
endfunction()

function(corvane_target_name dir out)
  string(REPLACE "-" "_" name "${dir}")
  set(${out} "corvane_${name}" PARENT_SCOPE)
endfunction()

function(corvane_component dir)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  corvane_target_name(${dir} target)
  string(REPLACE "-" "_" alias "${dir}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  # src/main holds a program's entry, not part of the library.
  list(FILTER sources EXCLUDE REGEX "/src/main/")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
    target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
    corvane_build_faster(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS})
  endif()
  add_library(corvane::${alias} ALIAS ${target})
endfunction()

function(corvane_component_tests dir)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  corvane_target_name(${dir} target)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target}_tests ${sources})
  target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${target}_tests PRIVATE ${CORVANE_WARNINGS})
  corvane_build_faster(${target}_tests TESTS)
  add_test(NAME ${dir} COMMAND ${target}_tests)
  set_tests_properties(${dir} PROPERTIES
    ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/tests")
endfunction()
