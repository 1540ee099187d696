# Voice session admission and start, and the interrupt, interaction and policy requests.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/policy.cpp
)
# The start tests run over the scripted servers with the speech fixtures made by the
# audio engine's build.
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/policy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_start_test.cpp
  LIBS kivo_voice_provider_testing base_http_testing
  DEFINITIONS MURMEX_ENGINE_FIXTURES="${CMAKE_BINARY_DIR}/engine-fixtures"
  DEPENDS kivo_audio_engine_fixtures
)
