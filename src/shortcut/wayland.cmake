# The shortcut module on a Wayland session: a headless sway and the real desktop portal
# with a scripted desktop behind it; the same gesture table as the X11 presses.
if(TARGET platform_wayland_testing AND TARGET platform_portal_testing)
  murmex_app_test(shortcut
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal_shortcut_test.cpp
    LIBS platform_wayland_testing platform_portal_testing
  )
endif()
