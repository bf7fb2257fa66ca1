# Browser tests of the control page: headless Chromium (the system's, found on
# PATH) driven by playwright-core against the real program.
find_program(CASTREL_NODE node REQUIRED)
set(browser_tests_dir ${CMAKE_CURRENT_LIST_DIR})
set(browser_screenshots ${CMAKE_BINARY_DIR}/screenshots)
foreach(suite ui live config quit health guard streamer dock)
  add_test(NAME browser.${suite}
           COMMAND ${CASTREL_NODE} --test --test-reporter=tap ${browser_tests_dir}/${suite}.test.mjs
           WORKING_DIRECTORY ${browser_tests_dir})
  set_tests_properties(browser.${suite} PROPERTIES
    LABELS browser
    # Timing-sensitive: polls once a second; alone, a loaded machine cannot starve it.
    RUN_SERIAL TRUE
    TIMEOUT 300
    ENVIRONMENT "CASTREL_EXE=$<TARGET_FILE:varoke-castrel>;CASTREL_SCREENSHOTS=${browser_screenshots}")
endforeach()
