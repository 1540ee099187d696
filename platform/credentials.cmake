# The credential store: the interface's session store, the Secret Service backend over
# libsecret with bounded calls (platform/keychain.h), and the in-memory fake.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

target_sources(platform PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/credentials.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keychain_linux.cpp
)
target_link_libraries(platform PRIVATE PkgConfig::LIBSECRET base_log)

target_sources(platform_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/credentials.cpp)

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_test.cpp)
endif()
if(TARGET platform_test)
  # The Secret Service test runs dbus-daemon and gnome-keyring-daemon as child processes.
  target_link_libraries(platform_test PRIVATE base_process)
  # A scripted Secret Service that can hold its answers (a keyring that hangs).
  target_compile_definitions(platform_test PRIVATE
    MURMEX_SCRIPTED_SECRETS="${CMAKE_CURRENT_SOURCE_DIR}/tests/secrets/scripted_secret_service.py")
endif()
