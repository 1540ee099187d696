# End-to-end cases of the shortcut flows: presses through the fake shortcut service over the
# real voice session (scripted Volcano server, fake microphone) and the real delivery.
if(TARGET app_lib_test)
  target_sources(app_lib_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/shortcut_e2e_test.cpp)
  # The speech fixtures made by the audio engine's build.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tests/shortcut_e2e_test.cpp
    TARGET_DIRECTORY app_lib_test
    PROPERTIES COMPILE_DEFINITIONS "MURMEX_ENGINE_FIXTURES=\"${CMAKE_BINARY_DIR}/engine-fixtures\"")
  target_link_libraries(app_lib_test PRIVATE kivo_voice_provider_testing base_http_testing)
  if(TARGET kivo_audio_engine_fixtures)
    add_dependencies(app_lib_test kivo_audio_engine_fixtures)
  endif()
endif()
