# mirun_library(NAME [DEPS deps...]): a static library of every .cpp under the calling folder except
# tests, fuzz targets and main.cpp, and, when tests are on, one test program NAME_tests of every
# *_test.cpp there. A sub-folder with its own CMakeLists.txt is its own library and is left out, so
# a folder can be a library below its parent and the link shows which way the dependencies run.
# Files are globbed so each library's owner adds files without touching shared build files.
function(mirun_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mirun_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(own_dirs)
  foreach(l IN LISTS own_lists)
    get_filename_component(d ${l} DIRECTORY)
    list(APPEND own_dirs ${d}/)
  endforeach()
  set(lib_src)
  set(test_src)
  foreach(f IN LISTS all_src)
    set(elsewhere FALSE)
    foreach(d IN LISTS own_dirs)
      string(FIND "${f}" "${d}" at)
      if(at EQUAL 0)
        set(elsewhere TRUE)
        break()
      endif()
    endforeach()
    if(elsewhere)
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_fuzz\\.cpp$" OR f MATCHES "/main\\.cpp$")
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  if(lib_src)
    add_library(${name} STATIC ${lib_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(MIRUN_BUILD_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    # The tests' own code is a fifth of the build and runs little: optimised for debugging, it
    # compiles faster; the code under test keeps the build's optimisation.
    if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${name}_tests PRIVATE -Og)
    endif()
    # Test files share their headers (GoogleTest, GoogleMock, JSON, the code under test) and spend
    # half their compile time reading them: compiled in batches, they read them once a batch.
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "MIRUN_TEST_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# mirun_fuzz(NAME TARGET file SOURCES files... LIBS libs...): a fuzz target written against the
# libFuzzer entry point (LLVMFuzzerTestOneInput), linked with a small mutation driver so g++ builds
# it. The sources it exercises are compiled into it again with AddressSanitizer and UBSan, so the
# rest of the build stays uninstrumented. Output: build/fuzz/NAME; seeds: fuzz_corpus/NAME/ beside the target file.
# Each is a test, fuzz.NAME, that mutates its seeds for MIRUN_FUZZ_SECONDS (default 20) and must
# not crash; as a test it shares the suite's slots instead of running after it.
function(mirun_fuzz name)
  cmake_parse_arguments(ARG "" "TARGET" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_TARGET} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -O1)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  get_filename_component(target_dir ${ARG_TARGET} DIRECTORY)
  if(NOT IS_ABSOLUTE "${target_dir}")
    set(target_dir ${CMAKE_CURRENT_SOURCE_DIR}/${target_dir})
  endif()
  set(corpus ${target_dir}/fuzz_corpus/${name})
  if(MIRUN_BUILD_TESTS)
    add_test(NAME fuzz.${name} COMMAND ${name} 20 ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()
