#!/usr/bin/env python3
"""The omni audio encoder's log-mel features in NumPy, written independently of the C++ front end:
the oracle its features are checked against, and the peer its speed is compared with.

16 kHz mono samples, cut at 30 s (480000 samples) or padded with zeros to it; reflect padding of
200 samples at both ends (numpy.pad mode "reflect": the edge sample is not repeated); 3001 frames
of 400 samples every 160, each times the periodic Hann window; numpy.fft.rfft; the power
re^2 + im^2 of the 201 bins; the mel filter bank (omni_resources_reference.mel_filter_bank, the
bank torv-pack writes) times the power; max(1e-10, .); log10; the last frame dropped; float32;
a floor 8 below the maximum; (x + 4) / 4. Valid frames: ceil(samples / 160), at most 3000.

Usage:
  audio_features_reference.py BANK_OUT [CLIP FEATURES ...]
      writes the bank, float64 [128, 201], to BANK_OUT; for each CLIP (.npy float32 [n]) writes
      FEATURES (.npy float32 [128, 3000]); prints {"frames": [valid frames of each clip]}.
  audio_features_reference.py --bench RUNS
      times the features of a 30-second clip (the bank made and the clip in memory beforehand)
      and prints {"median_ms": .., "min_ms": ..}.
"""
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from omni_resources_reference import mel_filter_bank  # noqa: E402

HOP = 160
WINDOW = 400
PAD = 200
MAX_SAMPLES = 480000
MAX_FRAMES = 3000


def valid_frames(count):
    if count <= 0:
        raise ValueError("an audio clip of no samples has no features")
    return min(-(-count // HOP), MAX_FRAMES)


def log_mel(samples, bank):
    clip = np.zeros(MAX_SAMPLES, dtype=np.float64)
    used = min(len(samples), MAX_SAMPLES)
    clip[:used] = samples[:used]
    padded = np.pad(clip, PAD, mode="reflect")
    count = (len(padded) - WINDOW) // HOP + 1
    frames = np.lib.stride_tricks.as_strided(
        padded, shape=(count, WINDOW), strides=(HOP * padded.strides[0], padded.strides[0]))
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WINDOW) / WINDOW)
    spectrum = np.fft.rfft(frames * window, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = np.log10(np.maximum(bank @ power.T, 1e-10))
    features = mel[:, :MAX_FRAMES].astype(np.float32)
    floor = features.max() - np.float32(8.0)
    return (np.maximum(features, floor) + np.float32(4.0)) * np.float32(0.25)


def bench(runs):
    bank = mel_filter_bank()
    rng = np.random.default_rng(5)
    t = np.arange(MAX_SAMPLES) / 16000.0
    clip = (0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.05 * rng.standard_normal(MAX_SAMPLES))
    clip = clip.astype(np.float32)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        log_mel(clip, bank)
        times.append((time.perf_counter() - start) * 1000.0)
    times.sort()
    print(json.dumps({"median_ms": times[len(times) // 2], "min_ms": times[0]}))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--bench":
        bench(max(1, int(sys.argv[2])))
        return
    if len(sys.argv) < 2 or len(sys.argv) % 2 != 0:
        sys.exit(__doc__)
    bank = mel_filter_bank()
    np.save(sys.argv[1], bank)
    frames = []
    for clip_path, features_path in zip(sys.argv[2::2], sys.argv[3::2]):
        samples = np.load(clip_path).astype(np.float32)
        frames.append(valid_frames(len(samples)))
        np.save(features_path, log_mel(samples, bank))
    print(json.dumps({"frames": frames}))


if __name__ == "__main__":
    main()
