# Benchmarks and fuzz targets name what they link in <name>.libs beside
# their source, one target a line. A name that is no target used to make
# the program vanish from the build without a word, so a typo or a renamed
# library silently dropped a benchmark or a fuzz target from CI.
#
# quorvel_read_libs_file(<file> <out_libs> <out_ok>) reads <file> (or takes
# quorvel_common when there is none) into <out_libs>. Every name must be a
# target: in a full configure a missing one stops the configure with the
# file and the name. A configure limited by QUORVEL_FOLDERS leaves targets
# out on purpose, so there <out_ok> is FALSE and the caller skips the
# program, with a status line naming what is missing.
function(quorvel_read_libs_file libs_file out_libs out_ok)
  set(libs quorvel_common)
  if(EXISTS ${libs_file})
    file(STRINGS ${libs_file} lines)
    set(libs "")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      endif()
      list(APPEND libs ${line})
    endforeach()
  endif()
  set(missing "")
  foreach(lib IN LISTS libs)
    if(NOT TARGET ${lib})
      list(APPEND missing ${lib})
    endif()
  endforeach()
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${libs_file})
  if(missing AND NOT QUORVEL_FOLDERS)
    list(JOIN missing ", " names)
    list(LENGTH missing count)
    if(count EQUAL 1)
      set(what "which is not a CMake target")
    else()
      set(what "which are not CMake targets")
    endif()
    message(FATAL_ERROR "${shown} names ${names}, ${what}. "
                        "Each line of a .libs file must be the exact name of a library target "
                        "(add_library) or of an imported one such as Qt6::Core; fix or remove the line.")
  endif()
  if(missing)
    list(JOIN missing ", " names)
    message(STATUS "${shown}: its program is skipped, QUORVEL_FOLDERS leaves out ${names}")
    set(${out_ok} FALSE PARENT_SCOPE)
  else()
    set(${out_ok} TRUE PARENT_SCOPE)
  endif()
  set(${out_libs} ${libs} PARENT_SCOPE)
endfunction()
