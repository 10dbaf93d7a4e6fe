// The progress bar of a perplexity run on standard output: fifty cells and a percentage, ended by
// a carriage return so that the next bar overwrites it.
#pragma once

namespace torv::lm_model {

void PrintProgressBar(int current, int total);
// The same bar, followed by a value (the window's loss, or the perplexity at the end).
void PrintProgressBar(int current, int total, double value);

}  // namespace torv::lm_model
