#!/usr/bin/env python3
"""The resource tables of an omni bundle, computed with NumPy independently of torv-pack.

The mel filter bank follows librosa.filters.mel(sr=16000, n_fft=400, n_mels=128) with its
defaults (Slaney mel scale, htk=False; Slaney area normalisation, norm="slaney"; 0 Hz to the
Nyquist frequency), vectorised as librosa writes it, in float64. The rotary tables follow the
rotary embedding of Qwen2.5-Omni's text model: inv_freq = 1 / theta^(arange(0, D, 2) / D), the
angles of every position for every frequency, the row the angles twice over, its cosine and sine,
the same for each of the three position axes; computed in float64.

Usage: omni_resources_reference.py OUT_DIR ROPE_THETA
Writes OUT_DIR/mel_filters.npy [128, 201] and OUT_DIR/rotary_cos.npy, rotary_sin.npy
[3, 1, 2048, 128], all float64.
"""
import os
import sys

import numpy as np

SAMPLE_RATE = 16000
FFT_SIZE = 400
MEL_BINS = 128
ROTARY_AXES = 3
ROTARY_ROWS = 2048
ROTARY_WIDTH = 128


# librosa's Slaney scale: linear below MIN_LOG_HZ, logarithmic above.
F_SP = 200.0 / 3
MIN_LOG_HZ = 1000.0
MIN_LOG_MEL = MIN_LOG_HZ / F_SP
LOGSTEP = np.log(6.4) / 27.0


def hz_to_mel(frequencies):
    frequencies = np.asanyarray(frequencies, dtype=np.float64)
    linear = frequencies / F_SP
    logarithmic = MIN_LOG_MEL + np.log(np.maximum(frequencies, MIN_LOG_HZ) / MIN_LOG_HZ) / LOGSTEP
    return np.where(frequencies >= MIN_LOG_HZ, logarithmic, linear)


def mel_to_hz(mels):
    mels = np.asanyarray(mels, dtype=np.float64)
    linear = F_SP * mels
    logarithmic = MIN_LOG_HZ * np.exp(LOGSTEP * (mels - MIN_LOG_MEL))
    return np.where(mels >= MIN_LOG_MEL, logarithmic, linear)


def mel_filter_bank():
    fft_frequencies = np.fft.rfftfreq(n=FFT_SIZE, d=1.0 / SAMPLE_RATE)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2.0), MEL_BINS + 2))
    widths = np.diff(edges)
    ramps = np.subtract.outer(edges, fft_frequencies)
    lower = -ramps[:-2] / widths[:-1, np.newaxis]
    upper = ramps[2:] / widths[1:, np.newaxis]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    area = 2.0 / (edges[2 : MEL_BINS + 2] - edges[:MEL_BINS])
    return weights * area[:, np.newaxis]


def rotary_tables(theta):
    inv_freq = 1.0 / (theta ** (np.arange(0, ROTARY_WIDTH, 2, dtype=np.float64) / ROTARY_WIDTH))
    angles = np.outer(np.arange(ROTARY_ROWS, dtype=np.float64), inv_freq)
    row = np.concatenate([angles, angles], axis=-1)
    shape = (ROTARY_AXES, 1, ROTARY_ROWS, ROTARY_WIDTH)
    return np.broadcast_to(np.cos(row), shape), np.broadcast_to(np.sin(row), shape)


def main():
    out_dir, theta = sys.argv[1], float(sys.argv[2])
    np.save(os.path.join(out_dir, "mel_filters.npy"), mel_filter_bank())
    cos, sin = rotary_tables(theta)
    np.save(os.path.join(out_dir, "rotary_cos.npy"), np.ascontiguousarray(cos))
    np.save(os.path.join(out_dir, "rotary_sin.npy"), np.ascontiguousarray(sin))


if __name__ == "__main__":
    main()
