"""Draws the training and validation loss per epoch of a training run (training_log.json) as a
small PNG for the model card. Needs Debian's python3-matplotlib (train.sh installs it).

  plot_losses.py DIR    reads DIR/training_log.json, writes DIR/losses.png
"""
import argparse
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    args = parser.parse_args()
    with open(os.path.join(args.directory, "training_log.json"), encoding="utf-8") as f:
        log = json.load(f)
    epochs = [e["epoch"] for e in log["epochs"]]
    figure, axes = plt.subplots(figsize=(4.8, 3.0), dpi=100)
    axes.plot(epochs, [e["train_loss"] for e in log["epochs"]], marker="o", label="training")
    axes.plot(epochs, [e["validation_loss"] for e in log["epochs"]], marker="o",
              label="validation")
    axes.set_xlabel("epoch")
    axes.set_ylabel("loss (nats per token)")
    axes.set_xticks(epochs)
    axes.grid(alpha=0.3)
    axes.legend()
    figure.tight_layout()
    # No timestamp or software tag: the same log draws the same bytes.
    figure.savefig(os.path.join(args.directory, "losses.png"), metadata={"Software": None})


if __name__ == "__main__":
    main()
