# Stopping and cancelling a voice session, the shortcut polish commit, the page
# commands "stop_voice_input" and "cancel_voice_input", the session services the shortcut
# flows hand down, and a dictation's stop.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/dictation_stop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/session_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stop_commands.cpp
)
# The end-to-end test runs over the scripted servers with the speech fixtures made by the
# audio engine's build, the keyboard microphone over the registry and the emulators.
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_stop_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_e2e_test.cpp
  LIBS kivo_voice_engine_testing kivo_voice_provider_testing base_http_testing murmex_keyboard_testing
  DEFINITIONS MURMEX_ENGINE_FIXTURES="${CMAKE_BINARY_DIR}/engine-fixtures"
  DEPENDS kivo_audio_engine_fixtures
)
