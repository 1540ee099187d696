# The shortcut module on an X11 desktop: presses through XTest under a real Xvfb.
if(TARGET platform_x11_testing)
  murmex_app_test(shortcut SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11_shortcut_test.cpp LIBS platform_x11_testing)
endif()
