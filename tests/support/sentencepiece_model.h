// Trains a small SentencePiece model in memory with libsentencepiece's own trainer, for tests
// that need a real tokenizer.model without any file from outside.
#pragma once

#include <sentencepiece_trainer.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace torv::testing {

class SentencesIterator final : public sentencepiece::SentenceIterator {
 public:
  explicit SentencesIterator(const std::vector<std::string>& sentences) : sentences_(sentences) {}
  bool done() const override { return index_ >= sentences_.size(); }
  void Next() override { ++index_; }
  const std::string& value() const override { return sentences_[index_]; }
  sentencepiece::util::Status status() const override { return {}; }

 private:
  const std::vector<std::string>& sentences_;
  size_t index_ = 0;
};

// The serialized model; `options` are trainer flags such as "--model_type=bpe".
inline std::string TrainSentencePiece(const std::vector<std::string>& sentences,
                                      const std::string& options) {
  SentencesIterator iterator(sentences);
  std::string model;
  const auto status =
      sentencepiece::SentencePieceTrainer::Train(options + " --minloglevel=2", &iterator, &model);
  if (!status.ok()) throw std::runtime_error("training failed: " + status.ToString());
  return model;
}

}  // namespace torv::testing
