# Run by CTest: reads lines "<binary> pow=present|absent clock=present|absent"
# and fails unless each binary defines the seam's marker symbol
# (orvane_testkit_<seam>_seam_marker) exactly when it should. A binary
# without a symbol table (stripped, missing, or not ELF) fails too, so the
# check never passes blind. One readelf reads every binary (each archive
# member comes as "File: lib.a(member.o)").
file(STRINGS ${EXPECTATIONS} expectations)
set(binaries "")
foreach(line ${expectations})
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 binary)
  list(APPEND binaries ${binary})
endforeach()

execute_process(COMMAND ${READELF} --symbols --wide ${binaries}
                COMMAND grep -E "^File: |^Symbol table '[.]symtab'| orvane_testkit_[a-z]+_seam_marker$"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
string(REPLACE "\n" ";" listing "${listing}")
set(current -1)
foreach(line ${listing})
  if(line MATCHES "^File: ([^(]+)")
    list(FIND binaries "${CMAKE_MATCH_1}" current)
  elseif(current GREATER_EQUAL 0 AND line MATCHES "^Symbol table")
    set(symtab_${current} TRUE)
  elseif(current GREATER_EQUAL 0 AND line MATCHES " [0-9]+ orvane_testkit_([a-z]+)_seam_marker$")
    # A section number, not UND: the binary defines the marker.
    set(${CMAKE_MATCH_1}_${current} present)
  endif()
endforeach()

set(failures 0)
set(index 0)
foreach(line ${expectations})
  string(REPLACE " " ";" fields "${line}")
  list(POP_FRONT fields binary)
  if(NOT symtab_${index})
    message(SEND_ERROR "cannot read the symbols of ${binary} ${errors}")
    math(EXPR failures "${failures} + 1")
  endif()
  foreach(field ${fields})
    string(REPLACE "=" ";" pair "${field}")
    list(GET pair 0 seam)
    list(GET pair 1 expected)
    set(found absent)
    if(${seam}_${index})
      set(found present)
    endif()
    if(NOT found STREQUAL expected)
      message(SEND_ERROR "${binary}: the ${seam} seam is ${found}, expected ${expected}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} seam expectations failed")
endif()
