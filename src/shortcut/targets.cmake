# Voice shortcut targets and floater terminal states (part of app_lib).
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/targets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/floater_terminal.cpp
)
murmex_app_test(shortcut
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/targets_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/floater_terminal_test.cpp
)
