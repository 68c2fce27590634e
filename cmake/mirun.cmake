# mirun_library(NAME DIR [DEPS ...]): a static library of every .cpp under DIR except tests,
# and, when tests are on, one test program mirun_NAME_tests of every *_test.cpp under DIR.
# Files are globbed so each library's owner adds files without touching shared build files.
function(mirun_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src)
  set(test_src)
  foreach(f IN LISTS all_src)
    if(f MATCHES "_test\\.cpp$")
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
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "MIRUN_TEST_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# mirun_fuzz(NAME TARGET file SOURCES files... LIBS libs...): a fuzz target written against the
# libFuzzer entry point (LLVMFuzzerTestOneInput), linked with a small mutation driver so g++ builds
# it. The sources it exercises are compiled into it again with AddressSanitizer and UBSan, so the
# rest of the build stays uninstrumented. Output: build/fuzz/NAME; seeds: fuzz_corpus/NAME/ beside the target file.
# scripts/test runs each for a bounded time.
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
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus}")
endfunction()
