# The X11 desktop over XCB (global shortcuts, key state, active window, CLIPBOARD, XTest
# key posting, typing and pointer input, window list, running applications, screen capture
# through GetImage and MIT-SHM, client pids through X-Resource), chosen at start when
# DISPLAY names a reachable server; its tests run a real Xvfb with a second X client
# (x11_peer).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xtest xcb-xkb xcb-randr xcb-shm xcb-res)

target_sources(platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/capture.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/clipboard.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/desktop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/focus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/keys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/monitors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/terminals.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/x11/windows.cpp
)
target_link_libraries(platform PRIVATE PkgConfig::XCB)

if(MURMEX_BUILD_TESTS)
  # The second X client of the tests: owns the clipboard, records pastes, stands in for a
  # window manager.
  add_executable(x11_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11/x11_peer.cpp)
  target_link_libraries(x11_peer PRIVATE PkgConfig::XCB)
  murmex_warnings(x11_peer)
  murmex_test_code(x11_peer)
  murmex_library(platform_x11_testing
    SOURCES tests/x11/xvfb_fixture.cpp
    PUBLIC_LIBS platform PkgConfig::XCB
  )
  target_include_directories(platform_x11_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11)
  target_compile_definitions(platform_x11_testing PRIVATE MURMEX_X11_PEER="$<TARGET_FILE:x11_peer>")
  add_dependencies(platform_x11_testing x11_peer)
  murmex_test(platform_x11_test
    SOURCES tests/x11/x11_desktop_test.cpp
            tests/x11/monitors_test.cpp
    LIBS platform_x11_testing
  )
  # The monitors' table test reads the RandR replies' conversion inside the backend.
  target_include_directories(platform_x11_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
