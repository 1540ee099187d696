# The start flow of shortcut actions with its completion continuation attempt (part of
# the shortcut app_lib module).
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/start_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/continuation_start.cpp
)
murmex_app_test(shortcut
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/start_flow_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/continuation_start_test.cpp
)
