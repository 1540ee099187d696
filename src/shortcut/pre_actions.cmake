# Activation target resolution and completion continuations (part of the shortcut
# app_lib module; the preparation steps are the shortcut core's).
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/activation_target.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/completion_continuation.cpp
)
murmex_app_test(shortcut
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/activation_target_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/completion_continuation_test.cpp
)
