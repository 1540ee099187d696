# tambrel_agc2: the limiter, the adaptive digital gain with its speech and noise level
# estimators, and the clipping predictor of gain controller 2.
murmex_library(tambrel_agc2
  SOURCES
    src/adaptive_digital_gain_controller.cpp
    src/clipping_predictor.cpp
    src/clipping_predictor_level_buffer.cpp
    src/fixed_digital_level_estimator.cpp
    src/gain_applier.cpp
    src/interpolated_gain_curve.cpp
    src/limiter.cpp
    src/noise_level_estimator.cpp
    src/saturation_protector.cpp
    src/speech_level_estimator.cpp
  PUBLIC_LIBS base_core
  PRIVATE_LIBS base_log
)

murmex_test(tambrel_test
  SOURCES
    tests/adaptive_digital_gain_controller_test.cpp
    tests/clipping_predictor_test.cpp
    tests/gain_applier_test.cpp
    tests/limiter_test.cpp
    tests/noise_level_estimator_test.cpp
    tests/saturation_protector_test.cpp
    tests/speech_level_estimator_test.cpp
  LIBS tambrel_agc2 base_allocation_counter base_log base_log_testing
)
