include(GoogleTest)

# quorvel_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable run by CTest offscreen with its own runtime folder.
# The test main sets QT_QPA_PLATFORM and XDG_RUNTIME_DIR itself, and the
# source and build folders are compiled into the test support library.
function(quorvel_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quorvel_testsupport GTest::gtest GTest::gmock)
  if(TARGET quorvel-helper)
    add_dependencies(${name} quorvel-helper)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
