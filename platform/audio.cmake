# The audio device layer (PortAudio backend and fake) and the voice-processing unit
# interface (no system unit on Linux; scripted fake).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)

target_sources(platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/audio_devices_portaudio.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/voice_processing_unit.cpp
)
target_link_libraries(platform PRIVATE PkgConfig::PORTAUDIO)

target_sources(platform_fake PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/audio_devices.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/voice_processing_unit.cpp
)

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_devices_test.cpp)
  # The backend's tests ask PortAudio itself whether the library is still initialised.
  target_link_libraries(platform_test PRIVATE PkgConfig::PORTAUDIO base_process)
  # The stream callback's reading of PortAudio's times and flags (src/audio_devices_portaudio.h).
  target_include_directories(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# The backend's start when PortAudio's audio thread comes up late: a program of its own,
# whose pthread_create holds new threads back.
murmex_test(platform_portaudio_start_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/portaudio_start_test.cpp
  LIBS platform ${CMAKE_DL_LIBS}
)
