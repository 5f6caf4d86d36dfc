# How the GoogleTest binaries run under ctest.
#
# Every test folder registers its binary with gtest_discover_tests(); this file
# replaces that function. Instead of one process per test, each binary runs whole
# in one process, its tests in a shuffled order whose seed GoogleTest prints at
# the top ("Note: Randomizing tests' orders with a seed of N"): a test that
# leaves state behind that breaks another, or that needs another's leftovers,
# fails as soon as an order shows it, and the seed brings that order back:
#   GTEST_RANDOM_SEED=N ctest -R BINARY
#   build/tests/DIR/BINARY --gtest_shuffle --gtest_random_seed=N
# A long binary is split into shards (GoogleTest's GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX), each its own ctest test "BINARY/I:N", so that the shards
# run side by side. A shard holds every N-th test of the binary, so tests that
# follow each other in the source run in different processes. A single test that
# takes as long as a whole binary runs as a ctest test of its own, "BINARY/Suite.Name".
#
# One test alone: the binary with --gtest_filter=Suite.Name (--gtest_list_tests
# lists them). -DCONTROLLER_TESTS_EACH=ON registers every test as its own ctest
# test too, as GoogleTest's own gtest_discover_tests() does.

set(CONTROLLER_E2E_PROCESSORS 1 CACHE STRING "ctest slots an end-to-end test binary takes")
option(CONTROLLER_TESTS_EACH "Also register every GoogleTest test as a ctest test of its own" OFF)

# The binaries that run longest: name, shards, seconds the whole binary takes but its
# tests that run alone (below), as measured in the sanitizer build on two cores beside
# other work. ctest starts the costliest first, so that the long ones do not trail at
# the end of a run on few cores; the rest run in one process. A shard holds every N-th
# test, so the count is the one that spreads the long tests best: none of a long
# binary's shards is much longer than its longest test.
set(CONTROLLER_TEST_SHARDS
  tools_tests          6 1877
  proglink_e2e_tests   2 406
  scrgen_tests         3 324
  datalog_e2e_tests    2 303
  card_e2e_tests       2 274
  sysscreens_e2e_tests 7 211
  iec_e2e_tests        2 196
  ladder_tests         1 102
  zelan_tests          1 98
  io_e2e_tests         1 83
  web_e2e_tests        1 80
  datalog_tests        1 78
  comm_e2e_tests       1 75
  mqtt_e2e_tests       1 70
  netsvc_tests         1 56
  serial_e2e_tests     1 56
  http_e2e_tests       1 53
  fieldbus_e2e_tests   1 51
  iec_tests            1 40
  audiodec_tests       1 30
  graphics_tests       1 29
  progstore_tests      1 27
  etnio_tests          1 21
  board_tests          1 20
  graph_tests          1 17
  backbone_tests       1 15
  eip_e2e_tests        1 15
  card_tests           1 15
  io_tests             1 13
  hmiboot_e2e_tests    1 13
  screens_tests        1 13
)
# Single tests that take as long as a whole binary: binary/Suite.Name and its seconds.
# Each runs as a ctest test of its own ("binary/Suite.Name"), started among the
# costliest; its binary's other tests (and shards) leave it out.
set(CONTROLLER_TEST_ALONE
  tools_tests/DocsWithTheExample.EveryShellBlockRunsAsWritten 219
  tools_tests/ProglinkBackup.AFolderOfUploadsRestoresASecondControllerItemByItem 158
  proglink_e2e_tests/StoredItems.TheLargestBitmapsItemStartsAgainAndADroppedConfigurationIsTold 209
  proglink_e2e_tests/StoredItems.OneItemDownloadedAloneKeepsEveryOtherItemOverARestartAndAPowerCut 207
  proglink_e2e_tests/StoredItems.DamageStaysVisibleAtEveryStartUntilItsItemOrAWholeProgramIsDownloaded 136
  web_e2e_tests/WebServer.IecNamesHoldWhileTheLinkStopsDownloadsAndChanges 31
)

# Long loops (power-cut rounds, replays of the fuzz corpora) run a short count
# unless CONTROLLER_SOAK=1 is in the environment (tools/test.sh --soak).

function(gtest_discover_tests target)
  cmake_parse_arguments(arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;TEST_LIST;DISCOVERY_TIMEOUT;XML_OUTPUT_DIR;DISCOVERY_MODE"
    "EXTRA_ARGS;PROPERTIES;TEST_FILTER" ${ARGN})
  if(CONTROLLER_TESTS_EACH)
    _gtest_discover_tests(${target} ${ARGN} TEST_PREFIX "${target}.")
  endif()
  # A root of the program's own from its start: never the host's "/".
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/process_root.cpp)
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # A whole binary gets more time than one of its tests did.
  set(props)
  set(skip OFF)
  foreach(p ${arg_PROPERTIES})
    if(skip)
      set(skip OFF)
    elseif(p STREQUAL "TIMEOUT")
      set(skip ON)
    else()
      list(APPEND props ${p})
    endif()
  endforeach()
  set(shards 1)
  set(cost 0)
  list(FIND CONTROLLER_TEST_SHARDS ${target} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET CONTROLLER_TEST_SHARDS ${at} shards)
    math(EXPR at "${at} + 1")
    list(GET CONTROLLER_TEST_SHARDS ${at} cost)
  endif()
  # The binary's tests that run alone, and the filter that leaves them out of the rest.
  set(alone)
  set(rest_filter)
  set(k 0)
  list(LENGTH CONTROLLER_TEST_ALONE n)
  while(k LESS n)
    list(GET CONTROLLER_TEST_ALONE ${k} entry)
    math(EXPR k "${k} + 1")
    list(GET CONTROLLER_TEST_ALONE ${k} seconds)
    math(EXPR k "${k} + 1")
    if(entry MATCHES "^${target}/(.+)$")
      list(APPEND alone "${CMAKE_MATCH_1}:${seconds}")
      if(rest_filter)
        string(APPEND rest_filter ":")
      endif()
      string(APPEND rest_filter "${CMAKE_MATCH_1}")
    endif()
  endwhile()
  set(runs)
  foreach(i RANGE 1 ${shards})
    if(shards EQUAL 1)
      set(name ${target})
    else()
      set(name ${target}/${i}:${shards})
    endif()
    math(EXPR index "${i} - 1")
    math(EXPR share "${cost} / ${shards}")
    # One run a list item: name|part|cost|environment..., fields split by "|".
    set(env "GTEST_TOTAL_SHARDS=${shards}|GTEST_SHARD_INDEX=${index}")
    if(rest_filter)
      string(APPEND env "|GTEST_FILTER=-${rest_filter}")
    endif()
    list(APPEND runs "${name}|${i}|${share}|${env}")
  endforeach()
  foreach(a ${alone})
    string(REPLACE ":" ";" a "${a}")
    list(GET a 0 test)
    list(GET a 1 seconds)
    list(APPEND runs "${target}/${test}|${test}|${seconds}|GTEST_FILTER=${test}")
  endforeach()
  foreach(run ${runs})
    string(REPLACE "|" ";" run "${run}")
    list(GET run 0 name)
    list(GET run 1 part)
    list(GET run 2 share)
    list(SUBLIST run 3 -1 env)
    add_test(NAME ${name} COMMAND ${target} --gtest_shuffle ${arg_EXTRA_ARGS}
             WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
    if(props)
      set_tests_properties(${name} PROPERTIES ${props})
    endif()
    # The results go to gtest-results/ of the build, for tools/test.sh to count.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${env}
                 GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/gtest-results/${target}-${part}.xml)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 COST ${share})
    # An end-to-end binary runs a controller beside itself, but both spend most of their
    # time waiting on the controller's own timers (link-up steps, upload pauses, scan
    # periods): two of them share two cores well, so each takes one of ctest's slots
    # (-DCONTROLLER_E2E_PROCESSORS=2 gives each one two).
    if(target MATCHES "e2e")
      set_tests_properties(${name} PROPERTIES PROCESSORS ${CONTROLLER_E2E_PROCESSORS})
    endif()
  endforeach()
endfunction()

# The test programs' own code is compiled for debugging rather than for speed: the
# code under test keeps its flags (it is in the libraries), and this halves the
# compile time of the test sources, most of the build. Under the sanitizers, line
# tables name file and line in their reports, and -Og's optimisation of the
# instrumented code costs about a sixth more compile time than -O0 with tests no
# slower. In the plain build -Og without debug information compiles a quarter
# faster than with line tables; -O0 would be faster still, but some tests' own
# loops (the ladder's) then run twenty times longer. For a debugger's view of a
# test's variables: -DCONTROLLER_TEST_COMPILE_OPTIONS="-Og;-g".
if(CONTROLLER_SANITIZE)
  set(CONTROLLER_TEST_COMPILE_OPTIONS -O0 -g1 CACHE STRING "Compile options of the test programs' own sources")
else()
  set(CONTROLLER_TEST_COMPILE_OPTIONS -Og -g0 CACHE STRING "Compile options of the test programs' own sources")
endif()

# The test programs' sources compile in batches (CMake's unity build), several to
# one compiler run: GoogleTest's and the standard library's headers are then parsed
# once per batch instead of once per source, which was most of the build's time.
# Any two sources of a program may share a batch: a source whose file-local helper
# has the name of another source's keeps its helpers in a namespace named after
# the source (tests/comm/modem_test.cpp: namespace modem_test).
set(CONTROLLER_TEST_UNITY 8 CACHE STRING "Test sources per compiler run (0: each alone)")

# GoogleTest's header and the standard headers the tests use most are parsed once
# for every test program, into one precompiled header that all of them reuse: with
# gcc that parse was about a sixth of each batch's compile time. The compilers take a
# precompiled header only with the flags and macros it was made with, so it goes to
# the programs that compile as its holder does: the tests' options, the firmware's
# and GoogleTest's macros (other macros of a program's own do not matter), no
# sanitizer of their own.
# clang parses these headers fast enough that its precompiled header gained nothing.
option(CONTROLLER_TEST_PCH "Test programs share one precompiled header (gcc)" ON)
if(CONTROLLER_TEST_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CONTROLLER_TEST_PCH OFF)
endif()
if(CONTROLLER_TEST_PCH)
  add_executable(test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(test_pch PRIVATE ctlfw GTest::gtest_main)
  target_compile_options(test_pch PRIVATE ${CONTROLLER_TEST_COMPILE_OPTIONS})
  target_precompile_headers(test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
    <sstream> <string> <vector>)
endif()
function(controller_test_pch t)
  if(NOT CONTROLLER_TEST_PCH OR t STREQUAL "test_pch")
    return()
  endif()
  get_target_property(libs ${t} LINK_LIBRARIES)
  get_target_property(opts ${t} COMPILE_OPTIONS)
  if(NOT "ctlfw" IN_LIST libs OR NOT "GTest::gtest_main" IN_LIST libs OR "${opts}" MATCHES "-fsanitize")
    return()
  endif()
  target_precompile_headers(${t} REUSE_FROM test_pch)
endfunction()

function(controller_test_compile_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      controller_test_pch(${t})
      target_compile_options(${t} PRIVATE ${CONTROLLER_TEST_COMPILE_OPTIONS})
      if(CONTROLLER_TEST_UNITY)
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CONTROLLER_TEST_UNITY})
        # A test fixture in a source's own namespace, as every source keeps them, is
        # not a fault when the source is one of a batch.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
        endif()
      endif()
    endif()
  endforeach()
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subs})
    controller_test_compile_options(${s})
  endforeach()
endfunction()
