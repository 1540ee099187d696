// The multichannel default configuration.
#include "tambrel_aec3/config.h"

namespace tambrel_aec3::config {

EchoCanceller3Config create_default_multichannel_config() {
  EchoCanceller3Config c;
  c.filter.coarse.length_blocks = 11;
  c.filter.coarse.step = 0.95f;
  c.filter.coarse_initial.length_blocks = 11;
  c.filter.coarse_initial.step = 0.95f;
  c.suppressor.normal_tuning.max_gain_increase = 1.5f;
  c.suppressor.normal_tuning.max_low_band_gain_decrease = 0.35f;
  c.use_probabilistic_transparency_detector = false;
  return c;
}

}  // namespace tambrel_aec3::config
