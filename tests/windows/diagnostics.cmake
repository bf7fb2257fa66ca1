# What the program tells, and how it ends, when things go wrong on Windows:
# an ffmpeg.exe that cannot run or is too old, a mistyped option, the log,
# the end of the session, a save over a file held open a moment. The
# helpers run inside wine beside the program.
add_library(castrel_missing SHARED ${CMAKE_CURRENT_LIST_DIR}/helpers/missing_dll.cpp)
target_link_options(castrel_missing PRIVATE -static-libgcc -static-libstdc++)
add_executable(needs_missing_dll ${CMAKE_CURRENT_LIST_DIR}/helpers/needs_missing_dll.cpp)
target_link_libraries(needs_missing_dll PRIVATE castrel_missing)
target_link_options(needs_missing_dll PRIVATE -static-libgcc -static-libstdc++)
add_executable(win_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/win_helper.cpp)
target_compile_definitions(win_helper PRIVATE UNICODE _UNICODE)
target_link_options(win_helper PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(win_helper PRIVATE user32 shell32)

castrel_wine_suite(diagnostics diagnostics_test.py 900
                   --fake-child $<TARGET_FILE:fake_child>
                   --needs-missing-dll $<TARGET_FILE:needs_missing_dll>
                   --helper $<TARGET_FILE:win_helper>)

# The notification-area icon: win_helper.exe stands in for Explorer's.
castrel_wine_suite(tray tray_test.py 600
                   --fake-child $<TARGET_FILE:fake_child>
                   --helper $<TARGET_FILE:win_helper>)
