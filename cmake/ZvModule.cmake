# One folder is one module. zv_module() builds every .cpp of the folder into a static
# library, except *_test.cpp (linked into <name>_tests and registered with CTest),
# *_fuzz.cpp (libFuzzer targets, built with -DZV_FUZZ=ON under clang) and *_bench.cpp.
#
#   zv_module(NAME zv_statedir DEPS zv_base [TEST_DEPS ...] [ALONE file.cpp ...] [PUBLIC_INCLUDE])
#
# With ZV_UNITY_BUILD (the default) the library's files, and the test program's, compile in
# unity batches of eight: the heavy headers they share (GoogleTest, nlohmann/json, Asio, Beast)
# are parsed and instantiated once per batch, not once per file. So two files of a target never
# define a file-local helper or constant with the same name. ALONE names library files that
# compile on their own: GCC takes a file included into a batch for a header, and warns
# (-Wsubobject-linkage) for each coroutine of it whose frame holds a lambda or a local type,
# although the file is still compiled once; and a file heavy enough to be worth a compiler run
# of its own.
#
# Includes are rooted at the top of the tree: #include "core/statedir/statedir.h".

function(zv_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(zv_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;ALONE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  set(bench_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.(cpp|cc)$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.(cpp|cc)$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "_bench\\.(cpp|cc)$")
      list(APPEND bench_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${M_NAME} STATIC ${lib_sources})
    set_target_properties(${M_NAME} PROPERTIES UNITY_BUILD ${ZV_UNITY_BUILD})
    foreach(f ${M_ALONE})
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()

  if(test_sources)
    # One label, unit-<top folder> (unit-core, unit-libp2p, ...): `ctest -L unit` takes them
    # all, `ctest -L '^unit-core$'` one folder. (gtest_discover_tests loses the separators
    # of a list of labels, so there is one.)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" area "${rel}")
    add_executable(${M_NAME}_tests ${test_sources})
    set_target_properties(${M_NAME}_tests PROPERTIES UNITY_BUILD ${ZV_UNITY_BUILD})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "unit-${area}"
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()

  # Benchmarks: one executable per *_bench.cpp, built and run by `make bench` (target zv_benches,
  # scripts/run-bench.sh); the default build leaves them out.
  if(bench_sources AND TARGET benchmark::benchmark_main AND NOT ZV_FUZZ)
    foreach(src ${bench_sources})
      get_filename_component(bname ${src} NAME_WE)
      add_executable(${bname} EXCLUDE_FROM_ALL ${src})
      target_link_libraries(${bname} PRIVATE ${M_NAME} benchmark::benchmark_main)
      set_property(GLOBAL APPEND PROPERTY ZV_BENCH_TARGETS ${bname})
    endforeach()
  endif()

  if(ZV_FUZZ AND fuzz_sources)
    foreach(src ${fuzz_sources})
      get_filename_component(fname ${src} NAME_WE)
      add_executable(${fname} ${src})
      # Address and undefined are on for the whole tree already (with the function check off,
      # which clang 14 cannot emit for coroutine frames); naming them again here would turn it
      # back on.
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${M_NAME})
      set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_TARGETS ${fname})
    endforeach()
  endif()
endfunction()

# zv_tests_<folder> (zv_tests_core, zv_tests_libp2p, ...) builds the test programs of one top
# folder and what they run; zv_tests_process builds the *_process_tests. A partial build (the
# sanitizer run in CI) builds these and runs the matching labels.
function(zv_test_groups)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(groups "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" area "${rel}")
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE" OR NOT t MATCHES "_tests$" OR area STREQUAL "")
        continue()
      endif()
      set(in ${area})
      if(t MATCHES "_process_tests$")
        list(APPEND in process)
      endif()
      foreach(g ${in})
        list(APPEND groups ${g})
        list(APPEND members_${g} ${t})
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES groups)
  foreach(g ${groups})
    add_custom_target(zv_tests_${g} DEPENDS ${members_${g}})
  endforeach()
endfunction()
