# Bluetooth LE central: UUID helpers and the product's unavailable central in the
# product library (this machine has no Bluetooth LE framework), and the scriptable fake
# central in a target of its own that only tests link.
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/bluetooth_le.cpp)

murmex_library(platform_bluetooth_le_fake
  SOURCES src/fake/bluetooth_le.cpp
  PUBLIC_LIBS platform Threads::Threads
)

if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/bluetooth_le_test.cpp)
  target_link_libraries(platform_test PRIVATE platform_bluetooth_le_fake)
endif()
