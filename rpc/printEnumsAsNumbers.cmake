# Rewrites the generated printTo bodies so that enumeration fields print as
# their numbers, as every other field of the IDL types prints its raw value.
# Usage: cmake -DGENERATED=<APIv1_types.cpp> -P printEnumsAsNumbers.cmake
file(READ "${GENERATED}" text)
# Entries are "from|to"; neither may contain a semicolon.
set(replacements
  "<< to_string(attr_type)|<< static_cast<int>(attr_type)"
  "(out << to_string(lifetime))|(out << static_cast<int>(lifetime))")
foreach(pair IN LISTS replacements)
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} from)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${pair}" ${start} -1 to)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated printing changed: '${from}' not found in ${GENERATED}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
endforeach()
file(WRITE "${GENERATED}" "${text}")
