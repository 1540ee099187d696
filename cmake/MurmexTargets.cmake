# Helpers that give every library, test and benchmark of the tree the same flags.

set(MURMEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)

# murmex_warnings(target): warnings as errors for our own code.
function(murmex_warnings target)
  target_compile_options(${target} PRIVATE ${MURMEX_WARNINGS})
endfunction()

# murmex_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers live in include/ beside its sources.
function(murmex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    murmex_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# murmex_test(name SOURCES ... [LIBS ...]): one GoogleTest executable per library;
# every test case becomes its own CTest entry.
function(murmex_test name)
  if(NOT MURMEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  murmex_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()

# murmex_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program, also run
# briefly by CTest under the label bench-smoke so that it keeps building and running.
function(murmex_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
  murmex_warnings(${name})
  if(MURMEX_BUILD_TESTS)
    add_test(NAME bench-smoke.${name} COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(bench-smoke.${name} PROPERTIES LABELS bench-smoke TIMEOUT 300)
  endif()
endfunction()

# murmex_forbid_fakes(target ...): fails the configuration when a product target links a
# test fake, directly or through any library it links (the fake backends are named
# `*_fake`, the test doubles of a library `*_testing`). Call it once every link edge is
# declared, for example deferred to the end of the top directory.
function(murmex_forbid_fakes)
  foreach(product IN LISTS ARGN)
    set(seen "")
    set(queue ${product})
    while(queue)
      list(POP_FRONT queue current)
      if(current IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${current})
      if(NOT current STREQUAL product AND current MATCHES "(^|_)fake$|_testing$")
        message(FATAL_ERROR "product target ${product} links the test fake ${current}: fakes are for tests only")
      endif()
      get_target_property(imported ${current} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(type ${current} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(item IN LISTS links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(TARGET ${item})
          list(APPEND queue ${item})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
