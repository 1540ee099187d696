# Bluetooth LE central: UUID helpers and the product's unavailable central in the
# product library (this machine has no Bluetooth LE framework), and the scriptable fake
# central in a target of its own that only tests link.
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/bluetooth_le.cpp)

# The central over BlueZ, on the D-Bus layer (sd-bus from libsystemd) that other
# desktop-service backends share.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/dbus/connection.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/src/bluetooth_le_bluez.cpp)
target_link_libraries(platform PRIVATE PkgConfig::LIBSYSTEMD)

murmex_library(platform_bluetooth_le_fake
  SOURCES src/fake/bluetooth_le.cpp
  PUBLIC_LIBS platform Threads::Threads
)

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/bluetooth_le_test.cpp)
  target_link_libraries(platform_test PRIVATE platform_bluetooth_le_fake)
endif()

# A private system bus with a scripted BlueZ (python3-dbus), for tests only.
murmex_library(platform_bluez_testing
  SOURCES tests/bluez/scripted_bluez.cpp
  PUBLIC_LIBS platform
  PRIVATE_LIBS base_process PkgConfig::LIBSYSTEMD
)
target_include_directories(platform_bluez_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/bluez)
target_compile_definitions(platform_bluez_testing PRIVATE
  MURMEX_SCRIPTED_BLUEZ="${CMAKE_CURRENT_SOURCE_DIR}/tests/bluez/scripted_bluez.py")

if(TARGET platform_test)
  target_link_libraries(platform_test PRIVATE platform_bluez_testing)
endif()
