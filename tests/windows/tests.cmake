# The wine suites: each a python3 script (so the cross build's emulator is
# not put in front of it) that makes its own wine prefix and is given the
# shipped program, and whatever else its arguments name.
function(castrel_wine_suite name script timeout)
  add_test(NAME wine.${name}
           COMMAND python3 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script}
                   --exe $<TARGET_FILE:varoke-castrel> ${ARGN})
  set_tests_properties(wine.${name} PROPERTIES
    LABELS wine
    TIMEOUT ${timeout}
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endfunction()

# The shipped Windows program under wine64, as a user runs it: the dist
# folder, start-up, keys sealed by DPAPI, the ffmpeg lookup, the ingest child
# and the kill-on-close job. A fresh prefix alone takes seconds, more on a
# cold machine.
castrel_wine_suite(program program_test.py 600 --fake-child $<TARGET_FILE:fake_child>)

# The same program with the real ffmpeg.exe 4.1 (npm, from scripts/deps)
# beside it, a Linux ffmpeg as OBS and a Linux nginx as the service.
castrel_wine_suite(ffmpeg ffmpeg_test.py 600)

# Failures told in the log and on the page, and the end of the session.
include(${CMAKE_CURRENT_LIST_DIR}/diagnostics.cmake)

# HEVC as newer OBS sends it, read and relayed with the Windows release's
# ffmpeg.exe (<repo>/build/ffmpeg-win/ffmpeg.exe, which the release build leaves).
castrel_wine_suite(hevc hevc_test.py 900)

# The release zip as a user gets it: unpacked into a folder with Vietnamese
# letters and spaces in its name, run with only what it holds, its own
# ffmpeg.exe (scripts/ffmpeg-windows, run by `make windows`) relaying.
castrel_wine_suite(release release_test.py 600)
