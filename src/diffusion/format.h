// The stored forms of a diffusion model.
//
// Binary: a `VLDM` container (version 1, "diffusion model") of required
// sections, except the optional `diffusion.writer`:
//
//   diffusion.writer, diffusion.method          text
//   score.sde, score.parameterization           text     } score method;
//   score.sde_min, score.sde_max                f64      } sigma_data only
//   score.sigma_data                            f64      } for edm
//   score.noise_level_feature                   u64 0/1  }
//   flow.path, flow.solver                      text     } flow matching;
//   flow.beta_min, flow.beta_max                f64      } betas only for
//                                                        } the VP path
//   time.sampling                               text
//   time.mean, time.std                         f64 (log_noise_normal)
//   diffusion.n_steps, .n_features, .n_outputs  u64
//   target.mean, target.scale                   f64 per output
//   residual.center, residual.scale             f64 per output  } with a
//   residual.model_lengths, residual.models     native frames   } residualizer
//   regressor.model                             one native frame
//
// JSON: one object with the keys method, n_steps, n_features, n_outputs,
// target_mean, target_scale, residualizer (null or {models, center, scale})
// and regressor (boosted-model objects), or the array of the eight values.
//
// Both readers end with `DiffusionModel::validate`. Stored bytes come from
// users: every failure is a model-format error (binary) or a JSON error.
#pragma once

#include <string>
#include <string_view>

#include "diffusion/io.h"
#include "diffusion/model.h"
#include "model/sections.h"

namespace velmarind::diffusion::format {

// Fails only when a boosted model is too large for the native format or
// the compressor fails.
model::Bytes write(const DiffusionModel& model);
DiffusionModel read(model::ByteView bytes);

// The pretty JSON document.
std::string to_json(const DiffusionModel& model);
DiffusionModel from_json(std::string_view text);

}  // namespace velmarind::diffusion::format
