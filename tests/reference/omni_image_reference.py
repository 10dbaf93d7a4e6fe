"""Reference of the omni model's image and video roads in NumPy and OpenCV's Python binding,
written step by step from the algorithm, independently of the C++ code it checks: read the file in
colour as red, green, blue, resize it to 448 x 448 with bicubic interpolation, scale the bytes by 1/255, normalise each
plane with its mean and deviation, fill both time steps of a planar block [2, 3, 448, 448] (an
image: the same planes twice; a video: two consecutive sampled frames), and cut the block into the
vision encoder's patches by a transpose.

Images and video frames both become red, green, blue planes (OpenCV decodes images blue, green,
red: they are converted), and plane c is normalised with entry c of the means and deviations below,
which are the red, green and blue ones the encoder was trained with.

Usage:
  omni_image_reference.py IMAGE OUT.npy [IMAGE OUT.npy ...]
      writes each image's block to its OUT.npy, float32 [1024, 1176]: 256 merge windows in
      row-major order over the 16 x 16 windows, each window's four patches row-major, and each
      patch row channel, then time step, then the 14 x 14 pixels. The block is what
      vision_reference.py --model omni_vision takes as --pixels.
  omni_image_reference.py --rgb-frames WIDTH HEIGHT FRAMES.rgb OUT.npy INDEX [INDEX ...]
      FRAMES.rgb holds a video's decoded frames one after another, packed 8-bit red, green, blue
      rows of WIDTH x HEIGHT; the frames of the listed indices (a frame may repeat), taken two by
      two, make one block each, written one after another to OUT.npy, float32 [pairs x 1024, 1176].
      An odd last index has no partner and makes no block. Video frames are red, green, blue, and
      plane c is normalised with entry c, as for images.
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
    return cv2.cvtColor(image, cv2.COLOR_BGR2RGB)


def normalised_planes(image):
    frame = cv2.resize(image, (FRAME_SIZE, FRAME_SIZE), interpolation=cv2.INTER_CUBIC)
    scaled = frame.astype(np.float32) * BYTE_SCALE
    normalised = (scaled - MEAN) / STD
    return normalised.transpose(2, 0, 1)


def patch_block(first, second=None):
    planes = normalised_planes(first)
    later = planes if second is None else normalised_planes(second)
    planar = np.stack([planes, later])
    # Axes: time, channel, row window, row in window, row in patch, column window,
    # column in window, column in patch.
    view = planar.reshape(2, 3, WINDOWS, MERGE, PATCH, WINDOWS, MERGE, PATCH)
    # To: row window, column window, row in window, column in window, channel, time, pixel rows
    # and columns of the patch.
    patches = view.transpose(2, 5, 3, 6, 1, 0, 4, 7)
    return np.ascontiguousarray(patches.reshape(WINDOWS * WINDOWS * MERGE * MERGE,
                                                3 * 2 * PATCH * PATCH))


def rgb_frame_blocks(width, height, frames_path, indices):
    frames = np.fromfile(frames_path, dtype=np.uint8).reshape(-1, height, width, 3)
    pairs = [(frames[a], frames[b]) for a, b in zip(indices[0::2], indices[1::2])]
    return np.concatenate([patch_block(a, b) for a, b in pairs]) if pairs else \
        np.zeros((0, 3 * 2 * PATCH * PATCH), dtype=np.float32)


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
    if len(args) >= 5 and args[0] == "--rgb-frames":
        width, height = int(args[1]), int(args[2])
        blocks = rgb_frame_blocks(width, height, args[3], [int(i) for i in args[5:]])
        np.save(args[4], blocks)
        return
    if not args or len(args) % 2 != 0:
        sys.exit(__doc__)
    for image_path, out_path in zip(args[0::2], args[1::2]):
        np.save(out_path, patch_block(read_image(image_path)))


if __name__ == "__main__":
    main()
