# The tray item on the session bus over the shared D-Bus layer (src/dbus, sd-bus from
# libsystemd, added by bluetooth_le.cmake): StatusNotifierItem and its dbusmenu menu
# (platform/tray.h).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/tray/status_notifier.cpp)
target_link_libraries(platform PRIVATE PkgConfig::LIBSYSTEMD)

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/tray_test.cpp)
  target_link_libraries(platform_test PRIVATE PkgConfig::LIBSYSTEMD base_process)
endif()
