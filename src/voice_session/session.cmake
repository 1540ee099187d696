# The voice session manager: session state, engine status, voice events, latency traces,
# pipeline event handling and endpoint auto-completion.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/auto_complete.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/latency.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/module.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/neighbours.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state.cpp
)
target_link_libraries(${app_layer} PUBLIC kivo_voice_pipeline)
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/auto_complete_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pipeline_events_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/state_engine_test.cpp
  LIBS kivo_voice_engine_testing
)
