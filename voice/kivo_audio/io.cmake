# kivo_audio's stream drivers (device layer, duplex unit, dummies) and the engine
# (AudioManager, its builder, configuration and events); tests in kivo_audio_io_test.
murmex_library(kivo_audio
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/drivers/resampling.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/drivers/device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/audio/drivers/vpio_duplex.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/engine/manager.cpp
  PUBLIC_LIBS base_core base_log tambrel_common_audio tambrel_audio_processing platform Threads::Threads
)

# Engine fixtures (speech by espeak-ng, tones by sox) made at build time.
set(KIVO_AUDIO_FIXTURES ${CMAKE_BINARY_DIR}/engine-fixtures)
find_program(KIVO_AUDIO_ESPEAK_NG espeak-ng)
find_program(KIVO_AUDIO_SOX sox)
if(KIVO_AUDIO_ESPEAK_NG AND KIVO_AUDIO_SOX AND NOT TARGET kivo_audio_engine_fixtures)
  set(_kivo_fixtures
    ${KIVO_AUDIO_FIXTURES}/speech_48k_stereo.wav
    ${KIVO_AUDIO_FIXTURES}/speech_44k1_mono.wav
    ${KIVO_AUDIO_FIXTURES}/speech_16k_mono.wav
    ${KIVO_AUDIO_FIXTURES}/tone1k_48k_stereo.wav
    ${KIVO_AUDIO_FIXTURES}/tone1k_44k1_mono.wav
    ${KIVO_AUDIO_FIXTURES}/tone1k_16k_mono.wav
    ${KIVO_AUDIO_FIXTURES}/speech_24k_mono.wav
    ${KIVO_AUDIO_FIXTURES}/speech_96k_mono.wav)
  add_custom_command(OUTPUT ${_kivo_fixtures}
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/make_engine_fixtures.sh ${KIVO_AUDIO_FIXTURES}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_engine_fixtures.sh
    COMMENT "Making the audio engine fixtures")
  add_custom_target(kivo_audio_engine_fixtures ALL DEPENDS ${_kivo_fixtures})
endif()

murmex_test(kivo_audio_io_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/drivers_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_test.cpp
  LIBS kivo_audio platform_fake base_allocation_counter base_log_testing
)
if(TARGET kivo_audio_io_test)
  target_compile_definitions(kivo_audio_io_test PRIVATE
    KIVO_AUDIO_FIXTURES="${KIVO_AUDIO_FIXTURES}")
  if(TARGET kivo_audio_engine_fixtures)
    add_dependencies(kivo_audio_io_test kivo_audio_engine_fixtures)
  endif()
endif()
# Capture through PortAudio from a sound server of the test's own.
murmex_test(kivo_audio_capture_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sound_server_capture_test.cpp
  LIBS kivo_audio platform_fake base_process
)
if(TARGET kivo_audio_capture_test)
  target_compile_definitions(kivo_audio_capture_test PRIVATE
    KIVO_AUDIO_FIXTURES="${KIVO_AUDIO_FIXTURES}")
  if(TARGET kivo_audio_engine_fixtures)
    add_dependencies(kivo_audio_capture_test kivo_audio_engine_fixtures)
  endif()
endif()
# The audio hosts' tests (defined earlier, with the voice pipeline) read these fixtures too.
if(TARGET kivo_voice_test AND TARGET kivo_audio_engine_fixtures)
  add_dependencies(kivo_voice_test kivo_audio_engine_fixtures)
endif()
