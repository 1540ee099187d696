# Helpers that give every library, test and benchmark of the tree the same flags.

set(MURMEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
# g++ 12 reports every Asio coroutine frame as a mismatched new/delete once it cannot see
# the frame allocator (Asio compiled separately): spurious, and most coroutine units of
# the tree already silenced it one by one. The sanitizer preset still catches real ones.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MURMEX_WARNINGS -Wno-mismatched-new-delete)
endif()
# The fuzz tree is built by clang, whose warnings differ from g++'s: g++ stays the gate.
if(MURMEX_FUZZ)
  list(APPEND MURMEX_WARNINGS -Wno-error)
endif()

# Test code (the test executables and the *_testing libraries of fakes and scripted
# servers) keeps the product's optimisation but only line tables for debug information:
# full debug information at -O2 is a large part of the compile time of the coroutine-
# heavy units and of every link, and a test's backtrace needs only files, lines and
# functions. The product's own libraries and programs keep -O2 -g
# (docs/decisions/build.md).
set(MURMEX_TEST_CODE_OPTIONS -g1 CACHE STRING
    "Compile options added to test code in RelWithDebInfo builds (for example -g to debug a test)")
# Test code that no benchmark links is optimised for debugging (-Og) instead of -O2: the
# optimiser is most of the compile time of a test unit (a shortcut flow test 39 s -> 32 s,
# a channel test 27 s -> 18 s, one core), and the code under test is the product's own
# libraries, which keep -O2. Test doubles a benchmark links (`*_testing` servers and
# engines) keep -O2, so that no bench figure moves (murmex_mark_bench_peers). The
# warnings that depend on the optimiser's flow analysis stay warnings there, since -Og
# reports false ones that -O2 does not. -Og alone inlines almost nothing, so every small
# template function a test touches (smart pointers, containers, GoogleTest's comparisons)
# is compiled out of line in every unit; inlining the small ones and those called once
# lets g++ drop most of those copies: 6 to 8 % less compile time of a test unit (the
# modules' test unit 2 94.9 -> 89.1 s, an agents' test unit 39.5 -> 36.5 s, one core
# each, paired; -fno-inline and -O1 each cost about a quarter more). Those two are g++'s.
set(murmex_test_inlining "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(murmex_test_inlining -finline-small-functions -finline-functions-called-once)
endif()
set(MURMEX_TEST_OPTIMIZATION -Og ${murmex_test_inlining} -Wno-error=maybe-uninitialized CACHE STRING
    "Compile options added to test code that no benchmark links, in RelWithDebInfo builds (empty: -O2)")

set(MURMEX_BENCH_CODE_OPTIONS -g1 CACHE STRING
    "Compile options added to the benchmarks' own files in RelWithDebInfo builds (for example -g)")
# A tree whose benchmarks only have to keep building and running (CI runs each once, briefly,
# and takes no figure from it) builds them as test code: their own files and the test doubles
# they link then compile like every other test's (a benchmark's file 17.0 -> 11.6 s, one
# core), and their figures mean nothing there.
option(MURMEX_BENCH_FIGURES "Build the benchmarks and the test doubles they link optimised, for figures" ON)

# Every program links with lld when it is installed: it links the tree's programs four to
# five times faster than ld.bfd (murmex 3.5 -> 0.7 s, a benchmark 3.1 -> 0.7 s, one core),
# and a clean tree links about 140 of them.
find_program(MURMEX_LLD ld.lld)
if(MURMEX_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()

# Test executables compile as unity builds: their units share the same heavy fixtures
# and headers (GoogleTest, the Asio coroutine machinery, nlohmann-json, the application's
# fixtures), and parsing and instantiating those once per batch instead of once per file
# is most of what a unity build saves (six shortcut flow tests, one core: 126 s apart,
# 40 s as one unit). A test file that cannot share a unit with others sets the source
# property SKIP_UNITY_BUILD_INCLUSION. Set MURMEX_UNITY_TESTS=OFF to compile each test
# file on its own, for example while editing one.
option(MURMEX_UNITY_TESTS "Compile the test executables as unity builds" ON)
set(MURMEX_UNITY_TEST_BATCH "" CACHE STRING
    "Test files per unity unit (empty: 32, or 64 or a whole executable where memory allows)")
set(MURMEX_UNITY_LIBRARY_BATCH "" CACHE STRING
    "Library source files per unity unit (empty: 16, or 48 where memory allows and no benchmark figure is taken)")
# Compiler memory and cores. The heaviest units are the test executables' units (32 test
# files each) and the application layers' units: 1.5 to 3.5 GB a compiler in the default
# tree, up to 6.7 GB under AddressSanitizer, 3.3 GB under ThreadSanitizer; most other
# units take well under 1 GB (docs/decisions/build.md, "Compiler memory"). Ninja runs one
# job per core plus two, which on a 16-core machine of 24 GB could ask for twice its
# memory.
# Where the machine cannot give that many compilers a heavy unit's figure each, the heavy
# units share the pool `murmex_heavy_units` and every other compile the pool
# `murmex_units`: the most compilers in all (at most Ninja's own count) whose figures fit
# the memory left once 2 GB are kept for the system, links and tests, with at least a
# third of them heavy (the heavy units are the build's longest steps). Where memory is
# no bound, all compiles share `murmex_units` with one compiler a core: for these units
# Ninja's two extra compilers cost more than they gain, since two compilers sharing a
# core spend half as much CPU time again as one alone (the core's caches hold neither's
# working set); links and the other steps keep Ninja's count beside them.
# MURMEX_COMPILE_POOLS=OFF leaves Ninja's own parallelism.
option(MURMEX_COMPILE_POOLS "Bound parallel compilers by the machine's memory" ON)
if(MURMEX_SANITIZE OR MURMEX_FUZZ)
  set(murmex_heavy_mb 6800)
  set(murmex_other_mb 1200)
elseif(MURMEX_TSAN)
  set(murmex_heavy_mb 3400)
  set(murmex_other_mb 600)
else()
  set(murmex_heavy_mb 3600)
  set(murmex_other_mb 700)
endif()
set(MURMEX_HEAVY_UNIT_POOL "")
execute_process(COMMAND nproc OUTPUT_VARIABLE murmex_pool_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE murmex_pool_nproc_failed)
if(NOT murmex_pool_nproc_failed)
  cmake_host_system_information(RESULT murmex_pool_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR murmex_pool_jobs "${murmex_pool_cores} + 2")
  math(EXPR murmex_pool_budget_mb "${murmex_pool_memory_mb} - 2048")

  # g++ collects its garbage once its heap has grown past a floor (128 MB by default), and
  # a coroutine-heavy unit passes it many times over: each collection walks the heap and
  # hands pages back that the next allocations fault in again. A floor of 1 GB saves 7 to
  # 12 % of such a unit's compile time (the application library, one core, paired runs)
  # for about 40 % more memory a compiler process, and changes no generated code. Only
  # where every one of the parallel compilers could have a heavy unit's figure with the
  # floor: where memory bounds the compilers, more of them at once save more.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    math(EXPR murmex_ggc_mb "${murmex_pool_jobs} * ${murmex_heavy_mb} * 7 / 5")
    if(murmex_pool_budget_mb GREATER_EQUAL murmex_ggc_mb)
      add_compile_options("SHELL:--param ggc-min-heapsize=1048576")
      math(EXPR murmex_heavy_mb "${murmex_heavy_mb} * 7 / 5")
      math(EXPR murmex_other_mb "${murmex_other_mb} * 7 / 5")
    endif()
  endif()

  math(EXPR murmex_pool_all_heavy_mb "${murmex_pool_jobs} * ${murmex_heavy_mb}")
  if(MURMEX_COMPILE_POOLS AND murmex_pool_budget_mb LESS murmex_pool_all_heavy_mb)
    set(murmex_pool_heavy 1)
    set(murmex_pool_total 2)
    math(EXPR murmex_pool_step "${murmex_heavy_mb} - ${murmex_other_mb}")
    foreach(total RANGE ${murmex_pool_jobs} 2 -1)
      math(EXPR heavy "(${murmex_pool_budget_mb} - ${total} * ${murmex_other_mb}) / ${murmex_pool_step}")
      if(heavy GREATER total)
        set(heavy ${total})
      endif()
      math(EXPR third "(${total} + 2) / 3")
      if(heavy GREATER_EQUAL 1 AND heavy GREATER_EQUAL third)
        set(murmex_pool_heavy ${heavy})
        set(murmex_pool_total ${total})
        break()
      endif()
    endforeach()
    math(EXPR murmex_pool_other "${murmex_pool_total} - ${murmex_pool_heavy}")
    if(murmex_pool_other LESS 1)
      set(murmex_pool_other 1)
    endif()
    set_property(GLOBAL APPEND PROPERTY JOB_POOLS murmex_heavy_units=${murmex_pool_heavy}
                                                  murmex_units=${murmex_pool_other})
    set(CMAKE_JOB_POOL_COMPILE murmex_units)
    set(MURMEX_HEAVY_UNIT_POOL murmex_heavy_units)
    set(murmex_build_choice "${murmex_pool_heavy} heavy units and ${murmex_pool_other} other units compile at once")
  elseif(MURMEX_COMPILE_POOLS)
    set_property(GLOBAL APPEND PROPERTY JOB_POOLS murmex_units=${murmex_pool_cores})
    set(CMAKE_JOB_POOL_COMPILE murmex_units)
    set(murmex_build_choice "${murmex_pool_cores} compilers at once")
  else()
    set(murmex_build_choice "${murmex_pool_jobs} compilers at once, as Ninja runs them")
  endif()

  # Wider unity units parse the shared headers and instantiate their templates fewer times
  # (two trees built side by side, one core each, CI's flags: the modules' tests 429 ->
  # 392 s as units of 64 test files instead of 32; the Codex agent library 59 -> 43 s, the
  # application's flows 84 -> 57 s and the voice providers 27 -> 19 s as one unit instead
  # of two), but each
  # compiler needs more memory (a modules' test unit 3.3 GB as 32 files, up to 3.8 GB as
  # 64, with the floor above). So they are taken only where memory is no bound and the
  # compilers that run at once, one a core, could each have a wide heavy unit's figure
  # (a quarter above a heavy unit's) with room left for Ninja's two other jobs. Libraries
  # take them only in a tree whose benchmarks give no figures: what the optimiser inlines
  # within a unit moves a benchmark's figure.
  #
  # Where memory allows still more, each test executable is one unit, however many files
  # it has: only the modules' tests have more than 64 (about 190), and as one unit they
  # took 250 s of user and system time on one core against 312 s as three units of 64
  # (CI's flags, side by side), at 7.2 GB. It is reckoned as two heavy units: one compiler
  # may hold it while the others hold a heavy unit each, with a quarter above each figure
  # and room for Ninja's two other jobs. A 2-core machine of 24 GB qualifies.
  set(murmex_wide_units OFF)
  set(murmex_whole_test_units OFF)
  if(MURMEX_COMPILE_POOLS AND murmex_pool_budget_mb GREATER_EQUAL murmex_pool_all_heavy_mb)
    math(EXPR murmex_wide_mb "${murmex_pool_cores} * ${murmex_heavy_mb} * 5 / 4 + 2 * ${murmex_other_mb}")
    if(murmex_pool_budget_mb GREATER_EQUAL murmex_wide_mb)
      set(murmex_wide_units ON)
    endif()
    math(EXPR murmex_whole_mb "(${murmex_pool_cores} + 1) * ${murmex_heavy_mb} * 5 / 4 + 2 * ${murmex_other_mb}")
    if(murmex_pool_budget_mb GREATER_EQUAL murmex_whole_mb)
      set(murmex_whole_test_units ON)
    endif()
  endif()
  if(MURMEX_UNITY_TEST_BATCH STREQUAL "" AND murmex_whole_test_units)
    set(MURMEX_UNITY_TEST_BATCH 512)
  elseif(MURMEX_UNITY_TEST_BATCH STREQUAL "" AND murmex_wide_units)
    set(MURMEX_UNITY_TEST_BATCH 64)
  endif()
  if(MURMEX_UNITY_LIBRARY_BATCH STREQUAL "" AND murmex_wide_units AND NOT MURMEX_BENCH_FIGURES)
    set(MURMEX_UNITY_LIBRARY_BATCH 48)
  endif()
  message(STATUS "murmex build: ${murmex_pool_cores} cores, ${murmex_pool_memory_mb} MB memory, "
                 "${murmex_heavy_mb} MB a heavy unit, ${murmex_other_mb} MB another: ${murmex_build_choice}")
endif()
if(MURMEX_UNITY_TEST_BATCH STREQUAL "")
  set(MURMEX_UNITY_TEST_BATCH 32)
endif()
if(MURMEX_UNITY_LIBRARY_BATCH STREQUAL "")
  set(MURMEX_UNITY_LIBRARY_BATCH 16)
endif()
message(STATUS "murmex build: unity units of ${MURMEX_UNITY_TEST_BATCH} test files and "
               "${MURMEX_UNITY_LIBRARY_BATCH} library files")

# murmex_heavy_units(target): the target's units compile in the heavy units' pool.
function(murmex_heavy_units target)
  if(MURMEX_HEAVY_UNIT_POOL)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE ${MURMEX_HEAVY_UNIT_POOL})
  endif()
endfunction()
# The libraries compile as unity builds as well: their units instantiate the same Asio
# coroutine machinery, nlohmann-json and fmt templates and optimise those copies each
# time (four Codex integration units, one core: 39 s apart, 20 s as one unit; the
# application library's first 32 files: 159 s in units of 8, 136 s in units of 16). The
# signal-processing libraries (audio-processing/, voice/kivo_audio) stay one unit per
# file: they are cheap to compile, and their benchmarks' figures depend on what the
# optimiser inlines within a unit. A tree that takes no benchmark figure
# (MURMEX_BENCH_FIGURES=OFF, as CI builds) compiles them as unity builds as well, with the
# JSON codec below and the few libraries that are no `murmex_library`
# (`murmex_unity_without_figures`). MURMEX_UNITY_LIBRARIES=OFF compiles each file on its own.
# The libraries the hook bridge links are unity builds too; the bridge is linked
# statically and takes whole objects from an archive, so base_core's hashes (the one file
# that needs libcrypto) compile alone (cmake/UnityAlone.cmake) and the bridge still needs
# the C library only (CTest kivo_hook_bridge_needs_only_libc). The JSON codec keeps one
# unit per file: its value parse ran 6 to 10 % slower inside one unit with the codec and
# the writer (its benchmark), and so did every stream parse built on it.
set(MURMEX_UNITY_SKIP_LIBRARIES base_json)
option(MURMEX_UNITY_LIBRARIES "Compile the libraries as unity builds" ON)
include(${CMAKE_CURRENT_LIST_DIR}/UnityAlone.cmake)

# murmex_unity(target batch): compiles the target as a unity build of `batch` files a unit.
# A unit's anonymous-namespace types seen from an included file are fine within one unit,
# and a local name that hides a helper of another file of the batch is no fault: only
# shadowing between locals stays an error there.
function(murmex_unity target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-shadow -Wshadow=local)
  endif()
  set_property(GLOBAL APPEND PROPERTY MURMEX_UNITY_TARGETS ${target})
endfunction()

# murmex_unity_without_figures(target): a library kept one unit per file for its
# benchmarks' sake compiles as a unity build where no figure is taken.
function(murmex_unity_without_figures target)
  if(MURMEX_UNITY_LIBRARIES AND NOT MURMEX_BENCH_FIGURES)
    murmex_unity(${target} ${MURMEX_UNITY_LIBRARY_BATCH})
  endif()
endfunction()

# murmex_unity_alone(): marks the files of MURMEX_UNITY_ALONE in the directory of each
# unity target that compiles them (source properties belong to the directory of the
# target). Runs once every target has its sources (deferred to the end of the top directory).
function(murmex_unity_alone)
  get_property(targets GLOBAL PROPERTY MURMEX_UNITY_TARGETS)
  set(alone "")
  foreach(file IN LISTS MURMEX_UNITY_ALONE)
    list(APPEND alone ${CMAKE_SOURCE_DIR}/${file})
  endforeach()
  foreach(test IN LISTS targets)
    get_target_property(dir ${test} SOURCE_DIR)
    get_target_property(sources ${test} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      if(path IN_LIST alone)
        set_property(SOURCE ${path} DIRECTORY ${dir} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
if(MURMEX_UNITY_TESTS OR MURMEX_UNITY_LIBRARIES)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL murmex_unity_alone)
endif()

# murmex_unity_by_folder(target batch base): the target's unity units hold whole folders
# of `base` (its modules) in source order, about `batch` files a unit: n files make n /
# batch units (rounded, at least one, so no unit of a few leftover files), and each cut
# between units falls on the folder boundary nearest its even share when one lies within an
# eighth of a unit. A header that only some modules include then reaches the units of those
# modules, not every unit a plain batching spread their files over. Called once every
# source is known (deferred to the end of the top directory, after murmex_unity_alone).
function(murmex_unity_by_folder target batch base)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(files "")
  set(folders "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    # Files CMake keeps out of a unit anyway: marked alone, or with flags of their own.
    get_property(alone SOURCE ${path} DIRECTORY ${dir} PROPERTY SKIP_UNITY_BUILD_INCLUSION)
    get_property(definitions SOURCE ${path} DIRECTORY ${dir} PROPERTY COMPILE_DEFINITIONS)
    get_property(options SOURCE ${path} DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
    if(alone OR definitions OR options)
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${base} OUTPUT_VARIABLE relative)
    string(REGEX REPLACE "/.*" "" folder "${relative}")
    list(APPEND files ${path})
    list(APPEND folders ${folder})
  endforeach()
  list(LENGTH files count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR units "(2 * ${count} + ${batch}) / (2 * ${batch})")
  if(units LESS 1)
    set(units 1)
  endif()
  # Folder boundaries: the indices where a file's folder differs from the one before.
  set(boundaries "")
  set(previous "")
  set(index 0)
  foreach(folder IN LISTS folders)
    if(index GREATER 0 AND NOT folder STREQUAL previous)
      list(APPEND boundaries ${index})
    endif()
    set(previous ${folder})
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR slack "${count} / (8 * ${units})")
  set(cuts "")
  set(last 0)
  set(cut_number 1)
  while(cut_number LESS units)
    math(EXPR ideal "(${count} * ${cut_number} + ${units} / 2) / ${units}")
    set(best "")
    set(best_distance "")
    foreach(boundary IN LISTS boundaries)
      if(boundary GREATER last)
        math(EXPR distance "${boundary} - ${ideal}")
        if(distance LESS 0)
          math(EXPR distance "-${distance}")
        endif()
        if(distance LESS_EQUAL slack AND (best STREQUAL "" OR distance LESS best_distance))
          set(best ${boundary})
          set(best_distance ${distance})
        endif()
      endif()
    endforeach()
    if(best STREQUAL "")
      set(best ${ideal})
      if(best LESS_EQUAL last)
        math(EXPR best "${last} + 1")
      endif()
    endif()
    list(APPEND cuts ${best})
    set(last ${best})
    math(EXPR cut_number "${cut_number} + 1")
  endwhile()
  list(APPEND cuts ${count})
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(unit 0)
  list(GET cuts 0 next_cut)
  set(index 0)
  foreach(path IN LISTS files)
    if(index EQUAL next_cut)
      math(EXPR unit "${unit} + 1")
      list(GET cuts ${unit} next_cut)
    endif()
    set_property(SOURCE ${path} DIRECTORY ${dir} PROPERTY UNITY_GROUP ${target}_${unit})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# murmex_warnings(target): warnings as errors for our own code.
function(murmex_warnings target)
  target_compile_options(${target} PRIVATE ${MURMEX_WARNINGS})
endfunction()

# murmex_test_code(target): the compile options of test code (see above).
function(murmex_test_code target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${MURMEX_TEST_CODE_OPTIONS}>")
  set(not_bench_peer "$<NOT:$<BOOL:$<TARGET_PROPERTY:MURMEX_BENCH_PEER>>>")
  target_compile_options(${target} PRIVATE
                         "$<$<AND:$<CONFIG:RelWithDebInfo>,${not_bench_peer}>:${MURMEX_TEST_OPTIMIZATION}>")
endfunction()

# murmex_link_closure(out target): the targets `target` links, directly or through any
# library it links (itself included; imported targets are listed but not followed).
function(murmex_link_closure out target)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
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
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# murmex_mark_bench_peers(): every target a benchmark links keeps the product's -O2 even
# when it is test code (see MURMEX_TEST_OPTIMIZATION). Runs once every link edge is
# declared (deferred to the end of the top directory, below).
function(murmex_mark_bench_peers)
  if(NOT MURMEX_BENCH_FIGURES)
    return()
  endif()
  get_property(benches GLOBAL PROPERTY MURMEX_BENCH_TARGETS)
  foreach(bench IN LISTS benches)
    murmex_link_closure(linked ${bench})
    foreach(t IN LISTS linked)
      get_target_property(imported ${t} IMPORTED)
      get_target_property(type ${t} TYPE)
      if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
        set_target_properties(${t} PROPERTIES MURMEX_BENCH_PEER ON)
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL murmex_mark_bench_peers)

# murmex_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers live in include/ beside its sources. A library
# named *_testing holds fakes for tests, one named *_fake a fake backend; both are built
# as test code.
function(murmex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    murmex_warnings(${name})
    if(name MATCHES "_testing$|(^|_)fake$")
      murmex_test_code(${name})
    endif()
    if(MURMEX_UNITY_LIBRARIES AND NOT name IN_LIST MURMEX_UNITY_SKIP_LIBRARIES
       AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/(audio-processing|voice/kivo_audio)(/|$)")
      murmex_unity(${name} ${MURMEX_UNITY_LIBRARY_BATCH})
    else()
      murmex_unity_without_figures(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# murmex_test(name SOURCES ... [LIBS ...]): a GoogleTest executable; every test case
# becomes its own CTest entry. Calling it again with the same name adds the sources and
# libraries to that executable: the libraries of one area share one test executable
# (base_test, kivo_tovik_test, kivo_voice_test, murmex_libs_test, tambrel_test), so that
# its unity units hold the tests of several small libraries and pay for GoogleTest and
# the shared headers once, and it links once.
function(murmex_test name)
  if(NOT MURMEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Every test may skip for want of its fixtures or under qemu-user (base/testing/fixtures.h).
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} base_test_fixtures GTest::gmock GTest::gtest_main)
  murmex_warnings(${name})
  murmex_test_code(${name})
  set_property(GLOBAL APPEND PROPERTY MURMEX_TEST_TARGETS ${name})
  if(MURMEX_UNITY_TESTS)
    murmex_unity(${name} ${MURMEX_UNITY_TEST_BATCH})
    murmex_heavy_units(${name})
  endif()
  set(timeout 120)
  if(MURMEX_TSAN AND name IN_LIST MURMEX_TSAN_SLOW_TESTS)
    set(timeout 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${timeout})
endfunction()

# murmex_test_needs(target dep ...): `target`'s tests run the programs or use the files
# that `dep` builds; those that do not exist are skipped. A program is a dependency of
# the link alone (LINK_DEPENDS on its file): add_dependencies would hold back every
# compile of `target` until the program is linked, which put the units of the test
# executables behind the application's whole library. Other targets (fixtures made by
# scripts) are plain target dependencies.
function(murmex_test_needs target)
  foreach(dep IN LISTS ARGN)
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(type ${dep} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${dep}>)
    else()
      add_dependencies(${target} ${dep})
    endif()
  endforeach()
endfunction()

# murmex_bench_shared_header(target): where the benchmarks compile as test code, each
# takes the headers most of them include (the standard library's, Google Benchmark, the
# runtime and the log) from one precompiled header, built once by `murmex_bench_pch`.
# A benchmark's unit is then mostly parsing: CI's 44 benchmark units took 200 s of user
# and system time apart and 134 s with the header (7 s to build it), one core each, side
# by side. The precompiled header is valid only where every unit that reads it defines
# the macros its headers test the same way, so each benchmark links what the header's
# owner links (fmt's FMT_SHARED, Asio's separate compilation); an invalid one is an error
# (-Winvalid-pch under -Werror), not a silent slower build. The generated code is the
# same either way; a tree that takes benchmark figures compiles them without it.
function(murmex_bench_shared_header target)
  if(NOT MURMEX_BENCH_SHARED_HEADER OR NOT TARGET base_runtime OR NOT TARGET base_log)
    return()
  endif()
  if(NOT TARGET murmex_bench_pch)
    set(source ${CMAKE_BINARY_DIR}/murmex_bench_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The owner of the benchmarks' precompiled header.\n")
    add_library(murmex_bench_pch STATIC ${source})
    target_link_libraries(murmex_bench_pch PUBLIC benchmark::benchmark base_runtime base_log fmt::fmt)
    murmex_warnings(murmex_bench_pch)
    murmex_test_code(murmex_bench_pch)
    target_precompile_headers(murmex_bench_pch PRIVATE
      <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <span> <string> <thread> <vector>
      <benchmark/benchmark.h> "${PROJECT_SOURCE_DIR}/base/runtime/include/base/runtime/runtime.h"
      "${PROJECT_SOURCE_DIR}/base/log/include/base/log.h")
  endif()
  target_link_libraries(${target} PRIVATE murmex_bench_pch)
  target_precompile_headers(${target} REUSE_FROM murmex_bench_pch)
endfunction()
option(MURMEX_BENCH_SHARED_HEADER "Benchmarks built as test code share one precompiled header" ON)

# murmex_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program, also run
# briefly by CTest under the label bench-smoke so that it keeps building and running.
function(murmex_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
  murmex_warnings(${name})
  # A benchmark's own file carries line tables only, like test code: g++ generates the
  # same code at any debug level (the disassembly compared equal), and full debug
  # information was a fifth of the compile time of a benchmark's unit. The libraries it
  # measures are the product's, built as they are.
  if(MURMEX_BENCH_FIGURES)
    target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${MURMEX_BENCH_CODE_OPTIONS}>")
  else()
    murmex_test_code(${name})
    murmex_bench_shared_header(${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY MURMEX_BENCH_TARGETS ${name})
  if(MURMEX_BUILD_TESTS)
    add_test(NAME bench-smoke.${name} COMMAND ${name} --benchmark_min_time=0.01)
    # MURMEX_BENCH_SMOKE tells a benchmark that runs in real time to run a short case.
    # A benchmark that could not set up (`SkipWithError`) still exits with 0: its
    # "ERROR OCCURRED" line fails the smoke run.
    set_tests_properties(bench-smoke.${name} PROPERTIES LABELS bench-smoke TIMEOUT 300
                         ENVIRONMENT MURMEX_BENCH_SMOKE=1
                         FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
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
