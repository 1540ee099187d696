# Delivery profiles and their plans: the built-in catalog, the user's profile file and
# the pick for the focused application (app_lib module part).
include(${PROJECT_SOURCE_DIR}/voice/kivo_provider_catalog/cmake/embed_documents.cmake)
murmex_embed_documents(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/embedded_delivery_profile_catalog.cpp
  NAMESPACE app_lib::voice_delivery_profiles::detail
  FUNCTION embedded_delivery_profile_catalog
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/delivery_profile_catalog.yaml)

target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/delivery_profile.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/delivery_profile_apple_notes.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_delivery_profile_catalog.cpp
)
murmex_app_test(delivery
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/delivery_profile_test.cpp
)
