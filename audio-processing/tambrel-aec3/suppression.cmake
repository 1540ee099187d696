# The suppression stage: comfort noise, suppression filter and gain, near-end detection,
# residual echo estimate (the echo remover itself is src/echo_remover.cpp).
target_sources(tambrel_aec3 PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/comfort_noise_generator.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/moving_average.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/nearend_detector.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/residual_echo_estimator.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/suppression_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/suppression_gain.cpp
)

murmex_test(tambrel_test
  SOURCES
    tests/comfort_noise_generator_test.cpp
    tests/echo_remover_test.cpp
    tests/residual_echo_estimator_test.cpp
    tests/suppression_filter_test.cpp
    tests/suppression_gain_test.cpp
  LIBS tambrel_echo_canceller3 base_allocation_counter
)
