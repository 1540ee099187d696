# The desktop portal on the session bus over the shared D-Bus layer (src/dbus, sd-bus),
# for Wayland desktops: global shortcuts (GlobalShortcuts; triggers name keys by their
# XKB keysym names, libxkbcommon), keys and typing (RemoteDesktop) and screenshots
# (Screenshot; the PNG read with libpng), and the clipboard of the RemoteDesktop session
# (Clipboard). Its tests run the real xdg-desktop-portal on a
# private bus with a scripted backend (python3-dbus).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)

target_sources(platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/global_shortcuts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/proxy_resolver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/remote_desktop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/screenshot.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/portal/session_clipboard.cpp
)
target_link_libraries(platform PRIVATE PkgConfig::LIBSYSTEMD PkgConfig::XKBCOMMON PNG::PNG)

murmex_library(platform_portal_testing
  SOURCES tests/portal/scripted_portal.cpp
  PUBLIC_LIBS platform
  PRIVATE_LIBS base_process PkgConfig::LIBSYSTEMD
)
target_include_directories(platform_portal_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal)
target_compile_definitions(platform_portal_testing PRIVATE
  MURMEX_SCRIPTED_PORTAL="${CMAKE_CURRENT_SOURCE_DIR}/tests/portal/scripted_portal.py")

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal/global_shortcuts_test.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal/proxy_resolver_test.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal/remote_desktop_test.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal/screenshot_test.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests/portal/session_clipboard_test.cpp)
  target_link_libraries(platform_test PRIVATE platform_portal_testing)
endif()
