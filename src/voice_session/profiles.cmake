# Final-text selection (app_lib module part).
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/final_text.cpp
)
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/final_text_test.cpp
)
