# Desktop families of the desktop layer: the window list, running applications and the
# workspace, accessibility and input synthesis (Linux backends and the recording fakes).
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_families.cpp)
target_sources(platform_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/desktop_families.cpp)
if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_families_test.cpp)
endif()
