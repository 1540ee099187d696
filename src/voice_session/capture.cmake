# The debug input capture on the application side: the capture switch, its command and
# the recording paths of a session's audio host.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_capture.cpp
)
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_capture_test.cpp
)
