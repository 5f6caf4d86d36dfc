# The layering check run on small scratch trees (cmake -P, CHECK and WORK_DIR given):
# an include is read as the compiler finds it, so a path through `..` or one relative
# to the including file is the header it reaches.
cmake_minimum_required(VERSION 3.25)

# Each case: a name, the file, its include line, the ties listed, and the words the
# check must say ("" when the tree holds).
set(cases
    "up_through_dotdot|core/a.cpp|#include \"../can/zelan.h\"||core/a.cpp includes can/zelan.h: core/ reaches up"
    "up_through_core_dotdot|core/a.cpp|#include \"core/../can/zelan.h\"||core/a.cpp includes can/zelan.h: core/ reaches up"
    "up_from_a_sub_folder|core/sub/a.cpp|#include \"../../hmi/keys.h\"||core/sub/a.cpp includes hmi/keys.h: core/ reaches up"
    "tool_through_dotdot|hmi/a.cpp|#include \"../tools/ladasm/ladasm.h\"||hmi/a.cpp includes tools/ladasm/ladasm.h: the firmware includes no tool"
    "registry_through_dotdot|can/a.cpp|#include \"./../items/registry.h\"||can/a.cpp includes items/registry.h: the item registry sits above"
    "listed_tie_through_dotdot|core/a.cpp|#include \"../can/zelan.h\"|core/a.cpp -> can/zelan.h|"
    "same_folder|core/a.cpp|#include \"b.h\"||"
    "tie_in_an_included_part|core/a.inc|#include \"can/zelan.h\"||core/a.inc includes can/zelan.h: core/ reaches up"
    "plain_tie_unlisted|core/a.cpp|#include <can/zelan.h>||core/a.cpp includes can/zelan.h: core/ reaches up"
)

set(failures "")
foreach(c ${cases})
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 file)
  list(GET f 2 line)
  list(GET f 3 tie)
  list(GET f 4 says)
  set(root ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/${file} "${line}\n")
  file(WRITE ${root}/core/b.h "#pragma once\n")
  file(WRITE ${root}/can/zelan.h "#pragma once\n")
  file(WRITE ${root}/hmi/keys.h "#pragma once\n")
  file(WRITE ${root}/items/registry.h "#pragma once\n")
  file(WRITE ${root}/tools/ladasm/ladasm.h "#pragma once\n")
  file(WRITE ${root}/tests/layering/core_ties.txt "# ties\n${tie}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECK} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(says STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: the check failed a tree that holds:\n${out}")
    endif()
  else()
    string(FIND "${out}" "${says}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      list(APPEND failures "${name}: the check did not say \"${says}\" (exit ${rc}):\n${out}")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
