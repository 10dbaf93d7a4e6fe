"""Reference of the omni model's image road in NumPy and OpenCV's Python binding, written step by
step from the algorithm, independently of the C++ code it checks: read the file in colour, resize
it to 448 x 448 with bicubic interpolation, scale the bytes by 1/255, normalise each plane with its
mean and deviation, fill both time steps of a planar block [2, 3, 448, 448], and cut the block into
the vision encoder's patches by a transpose.

The planes keep the order the decoder gives, blue, green, red, and plane c is normalised with
entry c of the means and deviations below (red, green, blue): the engine feeds image files to the
encoder that way, and this reference checks exactly that order.

Usage:
  omni_image_reference.py IMAGE OUT.npy [IMAGE OUT.npy ...]
      writes each image's block to its OUT.npy, float32 [1024, 1176]: 256 merge windows in
      row-major order over the 16 x 16 windows, each window's four patches row-major, and each
      patch row channel, then time step, then the 14 x 14 pixels. The block is what
      vision_reference.py --model omni_vision takes as --pixels.
  omni_image_reference.py --bench RUNS IMAGE
      prints {"median_ms", "min_ms"} as JSON: the time of the steps after reading the file.
A file the decoder cannot read ends the script with status 1 and the file's name.
"""
import json
import sys
import time

import cv2
import numpy as np

F32 = np.float32
FRAME_SIZE = 448
PATCH = 14
MERGE = 2
WINDOWS = FRAME_SIZE // (PATCH * MERGE)
MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)
BYTE_SCALE = F32(1) / F32(255)


def read_image(path):
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None:
        sys.exit("cannot read the image " + path)
    return image


def patch_block(image):
    frame = cv2.resize(image, (FRAME_SIZE, FRAME_SIZE), interpolation=cv2.INTER_CUBIC)
    scaled = frame.astype(np.float32) * BYTE_SCALE
    normalised = (scaled - MEAN) / STD
    planes = normalised.transpose(2, 0, 1)
    planar = np.stack([planes, planes])
    # Axes: time, channel, row window, row in window, row in patch, column window,
    # column in window, column in patch.
    view = planar.reshape(2, 3, WINDOWS, MERGE, PATCH, WINDOWS, MERGE, PATCH)
    # To: row window, column window, row in window, column in window, channel, time, pixel rows
    # and columns of the patch.
    patches = view.transpose(2, 5, 3, 6, 1, 0, 4, 7)
    return np.ascontiguousarray(patches.reshape(WINDOWS * WINDOWS * MERGE * MERGE,
                                                3 * 2 * PATCH * PATCH))


def bench(runs, path):
    image = read_image(path)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        patch_block(image)
        times.append((time.perf_counter() - start) * 1e3)
    return {"median_ms": float(np.median(times)), "min_ms": min(times)}


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--bench":
        print(json.dumps(bench(int(args[1]), args[2])))
        return
    if not args or len(args) % 2 != 0:
        sys.exit(__doc__)
    for image_path, out_path in zip(args[0::2], args[1::2]):
        np.save(out_path, patch_block(read_image(image_path)))


if __name__ == "__main__":
    main()
