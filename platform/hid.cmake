# HID devices: the hidapi backend (hidraw) in the product library, and the scriptable
# fake host in a target of its own that only tests link.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIDAPI_HIDRAW REQUIRED IMPORTED_TARGET hidapi-hidraw)

target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/hid_hidapi.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/src/hid_input_monitor.cpp)
target_link_libraries(platform PRIVATE PkgConfig::HIDAPI_HIDRAW)

murmex_library(platform_hid_fake
  SOURCES src/fake/hid.cpp src/fake/hid_input_monitor.cpp
  PUBLIC_LIBS platform base_runtime
)

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/hid_test.cpp)
  # The udev rules for the keyboards' HID interfaces (tools/udev/) and the README's
  # install command.
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/udev_rules_test.cpp)
  target_compile_definitions(platform_test PRIVATE MURMEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(platform_test PRIVATE platform_hid_fake)
endif()

# Serial ports: the Linux backend (sysfs listing, termios2, TIOCEXCL) in the product
# library; tests run it against real pseudo-terminals.
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/serial_port_linux.cpp)
