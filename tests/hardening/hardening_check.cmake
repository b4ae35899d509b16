# Checks that each linked binary is hardened as Debian's packages are:
# a read-only relocation segment (GNU_RELRO), every symbol bound at load
# time (BIND_NOW), and, when FORTIFY is true, at least one of the C
# library's checked routines (__*_chk) among its imports, which is what
# _FORTIFY_SOURCE leaves behind (lintian's hardening-no-fortify-functions
# looks for the same).
#
#   cmake -DFILES=a,b,... -DREADELF=... -DNM=... -DFORTIFY=0|1 -P hardening_check.cmake

foreach(var FILES READELF NM FORTIFY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "hardening_check: ${var} not given")
  endif()
endforeach()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "hardening_check: '${ARGN}' failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" FILES "${FILES}")
set(failures)
foreach(file IN LISTS FILES)
  run(segments ${READELF} -lW ${file})
  if(NOT segments MATCHES "GNU_RELRO")
    list(APPEND failures "${file}: no GNU_RELRO segment (link with -z relro)")
  endif()
  run(dynamic ${READELF} -dW ${file})
  if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
    list(APPEND failures "${file}: not bound at load time (link with -z now)")
  endif()
  if(FORTIFY)
    run(imports ${NM} -D --undefined-only ${file})
    if(NOT imports MATCHES "__[A-Za-z0-9_]+_chk")
      list(APPEND failures "${file}: imports none of the C library's __*_chk routines "
                           "(compile with -D_FORTIFY_SOURCE=2 and optimisation)")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "hardening_check:\n  ${text}")
endif()
if(FORTIFY)
  set(what ", checked C library routines")
endif()
message(STATUS "hardening_check: ${FILES}: RELRO, BIND_NOW${what}")
