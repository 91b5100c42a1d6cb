include(GoogleTest)

# quorvel_add_gtest(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>])
# A GoogleTest executable run by CTest offscreen with its own runtime folder.
function(quorvel_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quorvel_testsupport GTest::gtest GTest::gmock)
  set(env QT_QPA_PLATFORM=offscreen QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR} QUORVEL_BINARY_DIR=${PROJECT_BINARY_DIR} ${T_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()
