# The output mixer and PCM gain, the audio analysis (features on the complex packed FFT,
# visemes, the analysis worker) and the capture input path of kivo_audio.
set(KIVO_AUDIO_PROC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dsp/pcm_gain_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/dsp/pcm_gain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/engine/mixer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/engine/input_processor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/engine/input_processing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/analysis/fft.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/analysis/mel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/analysis/feature_pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/analysis/viseme.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/analysis/analysis_worker.cpp
)

# kivo_audio itself is defined in io.cmake, included first.
target_sources(kivo_audio PRIVATE ${KIVO_AUDIO_PROC_SOURCES})
# The analysis FFT; the processing module is already a public dependency of the library.
target_link_libraries(kivo_audio PUBLIC tambrel_audio_processing PRIVATE tambrel_fft)

murmex_test(kivo_audio_proc_test
  SOURCES
    tests/pcm_gain_test.cpp
    tests/mixer_test.cpp
    tests/analysis_test.cpp
    tests/input_processing_test.cpp
  LIBS kivo_audio platform_fake base_allocation_counter base_log_testing
)
if(TARGET kivo_audio_proc_test)
  # The engine's speech fixtures (tools/make_engine_fixtures.sh), when they are made.
  target_compile_definitions(kivo_audio_proc_test PRIVATE
    KIVO_AUDIO_ENGINE_FIXTURES="${CMAKE_BINARY_DIR}/engine-fixtures")
  if(TARGET kivo_audio_engine_fixtures)
    add_dependencies(kivo_audio_proc_test kivo_audio_engine_fixtures)
  endif()
endif()
