# The debug input capture on the application side: the capture switch, its command and
# the recording paths of a session's audio host.
target_sources(app_lib PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_capture.cpp
)
if(TARGET app_lib_test)
  target_sources(app_lib_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_capture_test.cpp
  )
endif()
