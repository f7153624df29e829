# Adjusts the generated IDL types where the generator's output differs from
# what the system needs:
# - enumerations get a fixed underlying type, so that any i32 read from the
#   wire (a lifetime of 7, say) is a valid value rather than undefined;
# - printTo shows enumeration fields as numbers, as every other field of the
#   IDL types prints its raw value.
# Usage: cmake -DGEN_DIR=<directory of APIv1_types.*> -P adjustGenerated.cmake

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

replace_in("${GEN_DIR}/APIv1_types.h" "  enum type {" "  enum type : int {")
replace_in("${GEN_DIR}/APIv1_types.cpp" "<< to_string(attr_type)" "<< static_cast<int>(attr_type)")
replace_in("${GEN_DIR}/APIv1_types.cpp" "(out << to_string(lifetime))"
           "(out << static_cast<int>(lifetime))")
