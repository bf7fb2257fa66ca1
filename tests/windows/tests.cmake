# The shipped Windows program under wine64, as a user runs it: the dist
# folder, start-up, keys sealed by DPAPI, the ffmpeg lookup, the ingest child
# and the kill-on-close job. Run through python3, so the cross build's
# emulator is not put in front of it; the script makes its own wine prefix.
add_test(NAME wine.program
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/program_test.py
                 --exe $<TARGET_FILE:varoke-castrel>
                 --fake-child $<TARGET_FILE:fake_child>)
set_tests_properties(wine.program PROPERTIES
  LABELS wine
  # A fresh prefix alone takes seconds, more on a cold machine.
  TIMEOUT 600
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# The same program with the real ffmpeg.exe 4.1 (npm, from scripts/deps)
# beside it, a Linux ffmpeg as OBS and a Linux nginx as the service.
add_test(NAME wine.ffmpeg
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_test.py
                 --exe $<TARGET_FILE:varoke-castrel>)
set_tests_properties(wine.ffmpeg PROPERTIES
  LABELS wine
  TIMEOUT 600
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# Failures told in the log and on the page, and the end of the session.
include(${CMAKE_CURRENT_LIST_DIR}/diagnostics.cmake)
# HEVC as newer OBS sends it, read and relayed with the Windows release's
# ffmpeg.exe (<repo>/build/ffmpeg-win/ffmpeg.exe, which the release build leaves).
add_test(NAME wine.hevc
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/hevc_test.py
                 --exe $<TARGET_FILE:varoke-castrel>)
set_tests_properties(wine.hevc PROPERTIES
  LABELS wine
  TIMEOUT 900
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# The release zip as a user gets it: unpacked into a folder with Vietnamese
# letters and spaces in its name, run with only what it holds, its own
# ffmpeg.exe (scripts/ffmpeg-windows, run by `make windows`) relaying.
add_test(NAME wine.release
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/release_test.py
                 --exe $<TARGET_FILE:varoke-castrel>)
set_tests_properties(wine.release PROPERTIES
  LABELS wine
  TIMEOUT 600
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
