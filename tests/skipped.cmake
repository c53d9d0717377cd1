# Run by CTest after the tests (CTestCustom.cmake, written by
# tests/CMakeLists.txt): a line for each test that was skipped, with the
# reason it gave, read from CTest's log of the run, LOG. Without it the
# reasons show only with ctest -V. (While CTest runs, its log is LOG.tmp;
# it takes the name LOG at the very end.)
cmake_minimum_required(VERSION 3.25)
if(EXISTS "${LOG}.tmp")
  set(LOG "${LOG}.tmp")
elseif(NOT EXISTS "${LOG}")
  return()
endif()
file(READ "${LOG}" log)
string(REPLACE "\r" "" log "${log}")
# (A semicolon would part a CMake list: it stands as a control character
# until it is printed.)
string(ASCII 31 semicolon)
string(REPLACE ";" "${semicolon}" log "${log}")
# GoogleTest's words for a skip: "FILE:LINE: Skipped", the reason on the
# lines after it, then "[  SKIPPED ] NAME (N ms)".
string(REGEX MATCHALL ": Skipped\n[^\n]*\n([^[\n][^\n]*\n|\n)*\\[  SKIPPED \\] [^ \n]+" skips "${log}")
set(seen "")
foreach(skip IN LISTS skips)
  string(REGEX MATCH "^: Skipped\n([^\n]*)\n" _ "${skip}")
  set(reason "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\\[  SKIPPED \\] ([^ \n]+)$" _ "${skip}")
  set(name "${CMAKE_MATCH_1}")
  if(NOT name IN_LIST seen)
    list(APPEND seen "${name}")
    if(reason STREQUAL "")
      set(reason "(no reason given)")
    endif()
    string(REPLACE "${semicolon}" ";" reason "${reason}")
    message("skipped ${name}: ${reason}")
  endif()
endforeach()
