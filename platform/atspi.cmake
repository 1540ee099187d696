# Accessibility over the session's accessibility bus (AT-SPI 2) on the shared D-Bus layer
# (src/dbus, added by bluetooth_le.cmake), and its tests against the real bus launcher,
# registry daemon and GTK 3 windows (python3-gi).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/atspi/accessibility_bus.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/src/atspi/roles.cpp)
target_link_libraries(platform PRIVATE PkgConfig::LIBSYSTEMD)

# The real accessibility peers tests start (the launcher, a silent bus, GTK windows).
murmex_library(platform_atspi_testing
  SOURCES tests/atspi/accessibility_bus_fixture.cpp
  PUBLIC_LIBS platform base_process
  PRIVATE_LIBS PkgConfig::LIBSYSTEMD
)
target_include_directories(platform_atspi_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/atspi)
target_compile_definitions(platform_atspi_testing PRIVATE
  MURMEX_GTK_WINDOW="${CMAKE_CURRENT_SOURCE_DIR}/tests/atspi/gtk_window.py"
  MURMEX_SCRIPTED_A11Y_BUS="${CMAKE_CURRENT_SOURCE_DIR}/tests/atspi/scripted_a11y_bus.py")

murmex_test(platform_atspi_test
  SOURCES tests/atspi/accessibility_bus_test.cpp
  LIBS platform_atspi_testing
)
# The role table is read inside the backend.
target_include_directories(platform_atspi_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
