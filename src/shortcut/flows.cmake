# The voice, polish and ask-anything input flows of shortcut actions, their voice session
# interface, and the launcher voice actions.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/flow_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/voice_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/polish_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ask_anything_context.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ask_anything_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/launcher_voice.cpp
)
murmex_app_test(shortcut
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/voice_flow_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/polish_flow_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ask_anything_test.cpp
)
