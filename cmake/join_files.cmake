# Joins text files, in the order given, into one file (written beside it and renamed, so a reader never
# sees half of it):
#
#   cmake -DINPUTS=<a;b;...> -DOUTPUT=<file> -P join_files.cmake
#
# Each input is taken as it is; the joined file is the inputs one after another. (A CMake string holds
# no zero byte, so the inputs are text.)
foreach(var INPUTS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "join_files.cmake: ${var} is not set")
  endif()
endforeach()

file(WRITE "${OUTPUT}.tmp" "")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  file(APPEND "${OUTPUT}.tmp" "${text}")
endforeach()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
