# The Wayland desktop: one client connection to the compositor named by WAYLAND_DISPLAY
# (its own thread and registry), the compositor protocols the families speak (XML in
# protocols/, code made by wayland-scanner in the build tree) and the families it serves;
# its tests run a headless sway as an unprivileged user with a foot client.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

# murmex_wayland_protocols(xml...): generates each protocol's client header and interface
# code (build/platform/wayland-protocols/<name>-client.h and <name>.c) into the C library
# platform_wayland_protocols, which platform and the Wayland tests link; sources include
# "<name>-client.h".
set(MURMEX_WAYLAND_PROTOCOL_DIR ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${MURMEX_WAYLAND_PROTOCOL_DIR})
add_library(platform_wayland_protocols STATIC)
target_include_directories(platform_wayland_protocols PUBLIC ${MURMEX_WAYLAND_PROTOCOL_DIR})
# The interface code needs only wayland-util.h; the client (or, in a test's compositor, the
# server) library that links it brings the core interfaces it names.
target_include_directories(platform_wayland_protocols PRIVATE ${WAYLAND_CLIENT_INCLUDE_DIRS})
function(murmex_wayland_protocols)
  foreach(xml IN LISTS ARGN)
    get_filename_component(name ${xml} NAME_WE)
    set(header ${MURMEX_WAYLAND_PROTOCOL_DIR}/${name}-client.h)
    set(code ${MURMEX_WAYLAND_PROTOCOL_DIR}/${name}.c)
    add_custom_command(OUTPUT ${header} ${code}
      COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
      COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
      DEPENDS ${xml}
      COMMENT "wayland-scanner ${name}"
      VERBATIM)
    target_sources(platform_wayland_protocols PRIVATE ${header} ${code})
  endforeach()
endfunction()

murmex_wayland_protocols(
  ${CMAKE_CURRENT_SOURCE_DIR}/protocols/virtual-keyboard-unstable-v1.xml
  ${CMAKE_CURRENT_SOURCE_DIR}/protocols/ext-data-control-v1.xml
  ${CMAKE_CURRENT_SOURCE_DIR}/protocols/wlr-data-control-unstable-v1.xml
  ${CMAKE_CURRENT_SOURCE_DIR}/protocols/wlr-foreign-toplevel-management-unstable-v1.xml
)
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wayland/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wayland/desktop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wayland/keyboard.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wayland/clipboard.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wayland/toplevels.cpp
)
target_link_libraries(platform PRIVATE platform_wayland_protocols PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
# The generated headers exist before any platform source is compiled.
add_dependencies(platform platform_wayland_protocols)

if(MURMEX_BUILD_TESTS)
  # The scripted compositor of the tests (libwayland-server, the protocol code built in).
  pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
  add_executable(wayland_stub_compositor ${CMAKE_CURRENT_SOURCE_DIR}/tests/wayland/stub_compositor.cpp)
  target_link_libraries(wayland_stub_compositor PRIVATE platform_wayland_protocols PkgConfig::WAYLAND_SERVER)
  murmex_warnings(wayland_stub_compositor)
  murmex_test_code(wayland_stub_compositor)
  murmex_library(platform_wayland_testing
    SOURCES tests/wayland/sway_fixture.cpp
    PUBLIC_LIBS platform platform_x11_testing nlohmann_json::nlohmann_json
  )
  target_include_directories(platform_wayland_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/wayland)
  target_compile_definitions(platform_wayland_testing PRIVATE
                             MURMEX_WAYLAND_STUB="$<TARGET_FILE:wayland_stub_compositor>")
  add_dependencies(platform_wayland_testing wayland_stub_compositor)
  murmex_test(platform_wayland_test
    SOURCES tests/wayland/connection_test.cpp
            tests/wayland/keyboard_test.cpp
    LIBS platform_wayland_testing platform_wayland_protocols PkgConfig::WAYLAND_CLIENT base_runtime_testing
  )
  # The connection's tests reach the private headers.
  target_include_directories(platform_wayland_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

if(MURMEX_BUILD_TESTS)
  # The clipboard and the toplevels against sway (wl-copy and wl-paste the other client,
  # foot windows the toplevels), and against a scripted compositor of the tests' own
  # (libwayland-server) that lacks the protocols or withdraws them mid-run.
  set(scripted_headers)
  foreach(name ext-data-control-v1 wlr-data-control-unstable-v1 wlr-foreign-toplevel-management-unstable-v1)
    set(header ${MURMEX_WAYLAND_PROTOCOL_DIR}/${name}-server-protocol.h)
    add_custom_command(OUTPUT ${header}
      COMMAND ${WAYLAND_SCANNER} server-header ${CMAKE_CURRENT_SOURCE_DIR}/protocols/${name}.xml ${header}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/protocols/${name}.xml
      COMMENT "wayland-scanner ${name} (server)"
      VERBATIM)
    list(APPEND scripted_headers ${header})
  endforeach()
  murmex_test(platform_wayland_test
    SOURCES tests/wayland/clipboard_test.cpp
            tests/wayland/toplevels_test.cpp
            tests/wayland/scripted_compositor.cpp
            ${scripted_headers}
    LIBS PkgConfig::WAYLAND_SERVER base_process
  )
endif()
