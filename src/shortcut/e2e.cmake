# End-to-end cases of the shortcut flows: presses through the fake shortcut service over the
# real voice session (scripted Volcano server, fake microphone) and the real delivery.
# The speech fixtures come from the audio engine's build.
murmex_app_test(shortcut
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shortcut_e2e_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/ask_anything_e2e_test.cpp
  LIBS kivo_voice_provider_testing base_http_testing
  DEFINITIONS MURMEX_ENGINE_FIXTURES="${CMAKE_BINARY_DIR}/engine-fixtures"
  DEPENDS kivo_audio_engine_fixtures
)
