# Adjusts the generated IDL code where the generator's output differs from
# what the system needs:
# - enumerations get a fixed underlying type, so that any i32 read from the
#   wire (a lifetime of 7, say) is a valid value rather than undefined;
# - printTo shows enumeration fields as numbers, as every other field of the
#   IDL types prints its raw value;
# - every list and map is begun through containerReading.h, which refuses a
#   header whose element types are not the field's and charges the memory
#   the container will hold, before anything is allocated for it.
# Usage: cmake -DGEN_DIR=<directory of APIv1_types.* and APIv1.*> -P adjustGenerated.cmake

# A script run with -P starts with the oldest policies, under which while(TRUE)
# never loops.
cmake_minimum_required(VERSION 3.20)

# Replaces every occurrence of `from` by `to` in `file`; fails when there is none,
# so that a changed generator is noticed at build time.
function(replace_in file from to)
  file(READ "${file}" text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated code changed: '${from}' not found in ${file}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

set(ttype "::apache::thrift::protocol::TType")

# Each match must name the same variables where the generator declares and
# where it uses them; `pairs` lists the group numbers that must agree.
function(check_matches file text pattern pairs)
  # The text holds semicolons, so the matches are walked one by one rather
  # than as a list.
  set(rest "${text}")
  while(TRUE)
    string(REGEX MATCH "${pattern}" match "${rest}")
    if(match STREQUAL "")
      break()
    endif()
    foreach(pair IN LISTS pairs)
      string(REPLACE ":" ";" pair "${pair}")
      list(GET pair 0 first)
      list(GET pair 1 second)
      if(NOT "${CMAKE_MATCH_${first}}" STREQUAL "${CMAKE_MATCH_${second}}")
        message(FATAL_ERROR "generated code changed: unexpected container read in ${file}:\n${match}")
      endif()
    endforeach()
    string(FIND "${rest}" "${match}" at)
    string(LENGTH "${match}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
endfunction()

# Rewrites the container reads of `file` into the checked ones.
function(check_container_reads file include_after)
  file(READ "${file}" text)
  # A list: its header, then the resize to the announced count.
  set(list_read
      "xfer \\+= iprot->readListBegin\\((_etype[0-9]+), (_size[0-9]+)\\);\n[ ]*([^\n ]+)\\.resize\\((_size[0-9]+)\\);")
  check_matches("${file}" "${text}" "${list_read}" "2:4")
  string(REGEX REPLACE "${list_read}" "xfer += ::zusarn::readListInto(iprot, \\3, \\1, \\2);"
         text "${text}")
  # A map: cleared, its three variables declared, then its header.
  set(map_read
      "([^\n ]+)\\.clear\\(\\);\n([ ]*)uint32_t (_size[0-9]+);\n[ ]*${ttype} (_ktype[0-9]+);\n[ ]*${ttype} (_vtype[0-9]+);\n[ ]*xfer \\+= iprot->readMapBegin\\((_ktype[0-9]+), (_vtype[0-9]+), (_size[0-9]+)\\);")
  check_matches("${file}" "${text}" "${map_read}" "4:6;5:7;3:8")
  string(REGEX REPLACE "${map_read}"
         "\\1.clear();\n\\2uint32_t \\3;\n\\2${ttype} \\4;\n\\2${ttype} \\5;\n\\2xfer += ::zusarn::readMapInto(iprot, \\1, \\4, \\5, \\3);"
         text "${text}")
  string(FIND "${text}" "::zusarn::read" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated code changed: no container read found in ${file}")
  endif()
  string(FIND "${text}" "${include_after}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated code changed: '${include_after}' not found in ${file}")
  endif()
  string(REPLACE "${include_after}" "${include_after}\n#include \"containerReading.h\"" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

replace_in("${GEN_DIR}/APIv1_types.h" "  enum type {" "  enum type : int {")
replace_in("${GEN_DIR}/APIv1_types.cpp" "<< to_string(attr_type)" "<< static_cast<int>(attr_type)")
replace_in("${GEN_DIR}/APIv1_types.cpp" "(out << to_string(lifetime))"
           "(out << static_cast<int>(lifetime))")
check_container_reads("${GEN_DIR}/APIv1_types.cpp" "#include \"APIv1_types.h\"")
check_container_reads("${GEN_DIR}/APIv1.cpp" "#include \"APIv1.h\"")
# A generator that reads containers in another way fails the build here
# rather than leaving a read unchecked.
foreach(file APIv1_types.h APIv1_types.cpp APIv1.h APIv1.cpp)
  file(READ "${GEN_DIR}/${file}" text)
  foreach(unchecked "readListBegin(" "readMapBegin(" "readSetBegin(" ".resize(")
    string(FIND "${text}" "${unchecked}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "generated code changed: a container read in ${file} is not checked")
    endif()
  endforeach()
endforeach()
