# The firmware's layers, checked on its sources' includes (cmake -P, SOURCE_DIR given):
#  - no firmware file includes tools/: the tools include the firmware, not the reverse;
#  - nothing in the firmware includes the item registry (items/) but the registry: it
#    sits above the subsystems whose parsers it names, and the program store asks it
#    through core/itemcheck.h;
#  - a file of core/ includes a subsystem's header only as a tie listed in
#    core_ties.txt (the start-up, the main loop, the scan and the command protocol
#    call the subsystems in their order); a new tie is a choice made there, and a tie
#    that is gone leaves the list.
cmake_minimum_required(VERSION 3.25)
set(firmware core platform ladder graphics hmi iec can comm datalog web items sim audiodec)
set(subsystems ladder graphics hmi iec can comm datalog web items sim audiodec)
file(STRINGS ${SOURCE_DIR}/tests/layering/core_ties.txt allowed REGEX "^[^#]")
set(faults "")
set(ties "")
foreach(dir ${firmware})
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h
       ${SOURCE_DIR}/${dir}/*.inc ${SOURCE_DIR}/${dir}/*.c ${SOURCE_DIR}/${dir}/*.cc ${SOURCE_DIR}/${dir}/*.hpp)
  foreach(src ${sources})
    # Quoted and angled alike: the source root is on the include path of both.
    file(STRINGS ${SOURCE_DIR}/${src} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
      # The header the compiler reaches: a quoted one beside the including file first,
      # else from the source root; a path through `..` is the header it leads to.
      get_filename_component(here "${SOURCE_DIR}/${src}" DIRECTORY)
      if(line MATCHES "\"" AND EXISTS "${here}/${header}")
        get_filename_component(header "${here}/${header}" ABSOLUTE)
      else()
        get_filename_component(header "${SOURCE_DIR}/${header}" ABSOLUTE)
      endif()
      file(RELATIVE_PATH header "${SOURCE_DIR}" "${header}")
      string(REGEX MATCH "^[^/]+" top "${header}")
      if(top STREQUAL "tools")
        list(APPEND faults "${src} includes ${header}: the firmware includes no tool")
      elseif(top STREQUAL "items" AND NOT dir STREQUAL "items")
        list(APPEND faults "${src} includes ${header}: the item registry sits above the firmware that uses it")
      elseif(dir STREQUAL "core" AND top IN_LIST subsystems)
        set(tie "${src} -> ${header}")
        list(APPEND ties "${tie}")
        if(NOT tie IN_LIST allowed)
          list(APPEND faults "${src} includes ${header}: core/ reaches up into ${top}/ (a tie not in tests/layering/core_ties.txt)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
foreach(tie ${allowed})
  if(NOT tie IN_LIST ties)
    list(APPEND faults "tests/layering/core_ties.txt lists `${tie}`, which no file of core/ has: take it off the list")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH ties n)
message(STATUS "layers hold: no firmware file includes tools/, none below the registry includes it, and core/ has ${n} listed ties")
