# Stopping and cancelling a voice session, the shortcut polish commit and the page
# commands "stop_voice_input" and "cancel_voice_input".
target_sources(app_lib PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/stop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stop_commands.cpp
)
if(TARGET app_lib_test)
  target_sources(app_lib_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_stop_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_e2e_test.cpp
  )
  # The speech fixtures made by the audio engine's build.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tests/session_e2e_test.cpp
    TARGET_DIRECTORY app_lib_test
    PROPERTIES COMPILE_DEFINITIONS "MURMEX_ENGINE_FIXTURES=\"${CMAKE_BINARY_DIR}/engine-fixtures\"")
  # The start tests (start.cmake) link the scripted servers and wait for the fixtures.
  target_link_libraries(app_lib_test PRIVATE kivo_voice_engine_testing)
endif()
