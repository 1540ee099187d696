# The audio side of a voice session: the keyboard microphone with its recovery, the audio
# host event pumps and the audio route selection.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_audio.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_audio_reconnect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_host.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/audio_route.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pre_roll.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_pre_roll.cpp
)
target_link_libraries(${app_layer} PUBLIC kivo_voice_pipeline murmex_keyboard)
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/keyboard_audio_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_route_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pre_roll_test.cpp
)
