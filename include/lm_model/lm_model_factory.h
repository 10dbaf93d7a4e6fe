// Creates the model object of one model family.
#pragma once

#include <functional>
#include <memory>

#include "lm_model/lm_model_base.h"

namespace torv::lm_model {

class LmModelFactory {
 public:
  // Null for a type without a model class ("this model type not support now").
  std::shared_ptr<LmModelBase> CreateLmModel(const LmModelType& type);

  // Lets tests substitute model doubles for every factory of the process. An empty creator
  // restores the real classes. Not for use while engines are being initialised.
  using Creator = std::function<std::shared_ptr<LmModelBase>(LmModelType)>;
  static void SetCreatorForTesting(Creator creator);
};

}  // namespace torv::lm_model
