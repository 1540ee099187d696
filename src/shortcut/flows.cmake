# The voice and polish input flows of shortcut actions and their voice session interface.
target_sources(app_lib PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/flow_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/voice_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/polish_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ask_flows.cpp
)
murmex_app_test(shortcut
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/voice_flow_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/polish_flow_test.cpp
)
