# The recognition context of a voice session (with the neighbours a session start asks)
# and the polish prompt of a polished session.
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/recognition_context.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recognition_context_sources.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/polish_prompt.cpp
)
murmex_app_test(voice_session
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/recognition_context_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/polish_prompt_test.cpp
)
