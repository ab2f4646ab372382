# cmake -DSOURCE_DIR=<tree> -P CheckIncludeOrder.cmake
#
# Fails when a source folder includes a folder above it. The folders form one
# stack, each built on the ones before it:
#   crypto, pow, common, consensus, wallet, chain, net, daemon
# and the payload codecs in net/wire sit below the rest of net: they may
# include only common/, crypto/ and net/wire/ itself.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "Set SOURCE_DIR to the tree to check")
endif()

set(stack crypto pow common consensus wallet chain net daemon)
set(violations "")

function(check_file file allowed)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*" "\\1" included "${line}")
    if(NOT included MATCHES "/")
      continue()  # a header beside the file
    endif()
    set(ok FALSE)
    foreach(prefix ${allowed})
      string(LENGTH "${prefix}" length)
      string(SUBSTRING "${included}" 0 ${length} head)
      if(head STREQUAL prefix)
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      list(APPEND violations "${shown} includes \"${included}\"")
      set(violations "${violations}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

set(below "")
foreach(folder ${stack})
  list(APPEND below "${folder}/")
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h.in)
  foreach(source ${sources})
    if(source MATCHES "^${SOURCE_DIR}/net/wire/")
      check_file(${source} "crypto/;common/;net/wire/")
    else()
      check_file(${source} "${below}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n  " listed "${violations}")
  message(FATAL_ERROR "${count} include(s) reach a folder above their own:\n  ${listed}")
endif()
message(STATUS "Every folder includes only the folders below it")
