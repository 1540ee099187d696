# The shortcut module on an X11 desktop: presses through XTest under a real Xvfb; and the
# end-to-end cases on the X11 backends (the speech fixtures come from the audio engine's
# build, see e2e.cmake).
if(TARGET platform_x11_testing)
  murmex_app_test(shortcut SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11_shortcut_test.cpp LIBS platform_x11_testing)
  murmex_app_test(shortcut
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11_e2e_test.cpp
    LIBS platform_x11_testing kivo_voice_provider_testing base_http_testing
    DEPENDS kivo_audio_engine_fixtures
  )
endif()
