# Helpers that keep every folder's CMakeLists.txt to a few lines.
#
# orvane_folder_library(<folder> [RECURSIVE] [LINKS <targets>...])
#   One static library "orvane_<folder>" from every .cpp in the folder. The
#   sources are globbed with CONFIGURE_DEPENDS so that a new file is picked up
#   by the next build without editing the list. RECURSIVE takes the concern
#   sub-folders too, except one that holds a CMakeLists.txt of its own: that
#   one builds a library of its own, which the folder's library links.
function(orvane_folder_library folder)
  cmake_parse_arguments(ARG "RECURSIVE" "" "LINKS" ${ARGN})
  if(ARG_RECURSIVE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB_RECURSE own_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(own_list ${own_lists})
      get_filename_component(own_folder ${own_list} DIRECTORY)
      list(FILTER sources EXCLUDE REGEX "^${own_folder}/")
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(sources)
    add_library(orvane_${folder} STATIC ${sources})
    target_include_directories(orvane_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(orvane_${folder} PUBLIC ${ARG_LINKS})
  else()
    # A folder with headers only so far.
    add_library(orvane_${folder} INTERFACE)
    target_include_directories(orvane_${folder} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(orvane_${folder} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# orvane_folder_tests(<folder> LINKS <targets>... [SUPPORT_BUILT_APART])
#   One test executable per *_test.cpp in tests/<folder>/ and in its concern
#   sub-folders (tests/chain/utxo/, ...), named <folder>_<file> wherever the
#   file sits; a sub-folder with a CMakeLists.txt of its own (tests/net/serving)
#   and support/ folders are left to themselves. Test sources include the
#   folder's helpers from the folder root ("support/x.h"). A file whose name
#   ends in "_slow_test.cpp" is labelled "slow" and left out of the default
#   run; one ending in "_e2e_test.cpp" (real nodes side by side) is labelled
#   "e2e" and stays in it. SUPPORT_BUILT_APART: the folder's support/ is a
#   library of its own, named in LINKS.
function(orvane_folder_tests folder)
  cmake_parse_arguments(ARG "SUPPORT_BUILT_APART" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE candidates CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(test_sources)
  foreach(candidate ${candidates})
    set(own_folder FALSE)
    get_filename_component(subfolder ${candidate} DIRECTORY)
    while(subfolder)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${subfolder}/CMakeLists.txt)
        set(own_folder TRUE)
      endif()
      get_filename_component(subfolder ${subfolder} DIRECTORY)
    endwhile()
    if(NOT own_folder AND NOT candidate MATCHES "(^|/)support/")
      list(APPEND test_sources ${CMAKE_CURRENT_SOURCE_DIR}/${candidate})
    endif()
  endforeach()
  set(support_sources)
  if(NOT ARG_SUPPORT_BUILT_APART)
    file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  endif()
  set(folder_support)
  if(support_sources)
    # Compiled once and linked by every program of the folder, rather than
    # compiled again into each of them.
    set(folder_support orvane_${folder}_test_folder_support)
    add_library(${folder_support} STATIC ${support_sources})
    target_include_directories(${folder_support} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${folder_support} PUBLIC ${ARG_LINKS} orvane_test_support GTest::gtest GTest::gmock)
  endif()
  # A sanitized program runs several times slower than a plain one, and a
  # loaded machine slows it again: the limit that catches a hung test in a
  # plain build would fail a sound test there.
  set(test_timeout 600)
  if(ORVANE_SANITIZE OR ORVANE_SANITIZE_THREAD)
    set(test_timeout 1800)
  endif()
  foreach(test_source ${test_sources})
    get_filename_component(name ${test_source} NAME_WE)
    set(target ${folder}_${name})
    add_executable(${target} ${test_source})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${folder_support} ${ARG_LINKS} orvane_test_support GTest::gtest GTest::gmock
                                            GTest::gtest_main)
    # Listing the tests runs the program's static set-up; under the thread
    # sanitizer on a busy machine that takes longer than the 5 s default.
    if(name MATCHES "_slow_test$")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS slow TIMEOUT 3600)
    elseif(name MATCHES "_e2e_test$")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS e2e TIMEOUT ${test_timeout})
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${test_timeout})
    endif()
  endforeach()
endfunction()

# orvane_benchmark(<name> <source> LINKS <targets>...)
function(orvane_benchmark name source)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
