# End-to-end tests: the built program, real ffmpeg and a private nginx, on
# loopback ports picked at run time. Linux only; included when CASTREL_E2E is ON.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(e2e_dir ${CMAKE_CURRENT_LIST_DIR})

# name  module-or-case  timeout (s)
set(e2e_cases
  "peers|test_peers|60"
  "ingest|test_ingest|90"
  "kill|test_kill|60"
  "relay|test_relay|180"
  "publisher|test_publisher|120"
  "startup|test_startup|120"
  "control|test_control|120"
  "saving|test_saving|60"
  "reliability|test_reliability|420"
  "ffmpeg41|test_ffmpeg41|240"
  "rtmps|test_rtmps|180"
  "quit|test_quit|120"
  "health|test_health|180"
  "tracks|test_tracks|400"
  "picture|test_picture|180"
  "accounts|test_accounts|60"
  "slowdisk|test_slow_disk|60"
)

foreach(entry ${e2e_cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 target)
  list(GET parts 2 timeout)
  if(NOT EXISTS ${e2e_dir}/${target}.py)
    continue()
  endif()
  add_test(NAME e2e.${name}
           COMMAND ${Python3_EXECUTABLE} ${e2e_dir}/run.py
                   --exe $<TARGET_FILE:varoke-castrel> ${target}
           WORKING_DIRECTORY ${e2e_dir})
  set_tests_properties(e2e.${name} PROPERTIES
    LABELS e2e
    TIMEOUT ${timeout}
    # Each case runs a publisher, the program and its ffmpeg children.
    PROCESSORS 2
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CASTREL_FSYNC_GATE=$<TARGET_FILE:fsync_gate>")
endforeach()
