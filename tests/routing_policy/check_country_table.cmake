# Runs the country table generator and compares its output with the
# committed table.
execute_process(COMMAND ${GENERATOR} ${ACTUAL} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "country table generator failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "src/routing/policy/country_table.inc differs from the generator's output (${ACTUAL}); "
                      "rebuild it with the target regenerate_country_table")
endif()
