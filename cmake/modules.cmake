# sc_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One library per folder: every *.cpp in the calling folder that does not end
# in _test.cpp goes into the library sc_<name>; every *_test.cpp goes into the
# test program sc_<name>_tests, whose tests CTest runs. Files are found when
# the build runs, so adding a file needs no change here.
function(sc_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${sources})
  set(test_sources ${sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")

  if(NOT lib_sources)
    # A folder whose code is still to come builds as an empty library, so
    # others can already link it.
    set(lib_sources ${CMAKE_CURRENT_BINARY_DIR}/sc_${name}_empty.cpp)
    file(WRITE ${lib_sources} "// empty\n")
  endif()
  add_library(sc_${name} STATIC ${lib_sources})
  target_include_directories(sc_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(sc_${name} PUBLIC ${ARG_DEPS})

  if(SC_BUILD_TESTS AND test_sources)
    add_executable(sc_${name}_tests ${test_sources})
    target_link_libraries(sc_${name}_tests PRIVATE sc_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    # Test code is compiled without optimisation: with the sanitizers on,
    # optimising the test bodies costs far more build time than it saves.
    target_compile_options(sc_${name}_tests PRIVATE -O0)
    gtest_discover_tests(sc_${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      # Each test carries its module's name as a label (ctest -L).
      PROPERTIES ENVIRONMENT "SC_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
