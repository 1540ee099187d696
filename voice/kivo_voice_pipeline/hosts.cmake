# The audio hosts (system microphone, external source) and the debug input capture.
target_sources(kivo_voice_pipeline PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/hosts/input_wav_capture.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/hosts/local_audio.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/hosts/external.cpp
)
target_link_libraries(kivo_voice_pipeline PUBLIC kivo_audio)

if(MURMEX_BUILD_TESTS)
  murmex_test(kivo_voice_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/hosts_capture_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/hosts_local_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/hosts_external_test.cpp
    LIBS kivo_voice_pipeline kivo_voice_engine_testing kivo_voice_provider_testing base_http_testing
         platform_fake base_log_testing
  )
  if(TARGET kivo_voice_test)
    target_compile_definitions(kivo_voice_test PRIVATE
      KIVO_HOSTS_FIXTURES="${CMAKE_BINARY_DIR}/engine-fixtures")
    if(TARGET kivo_audio_engine_fixtures)
      add_dependencies(kivo_voice_test kivo_audio_engine_fixtures)
    endif()
  endif()
endif()
